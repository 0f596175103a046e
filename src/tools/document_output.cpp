/*
 * Chooses the file name for a document tool's output and places relative paths under the current
 * process run. The two public functions are independent of each other and touch no files.
 */
#include "tools/document_output.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_arguments.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace morvane::tools {

namespace {

// A failed lookup counts as not given, and its error is dropped so that the caller can try the
// next source.
std::optional<std::string> given_text_argument(const nlohmann::json& arguments, std::string_view key) {
  auto text = required_string_argument(arguments, key);
  if (!text) return std::nullopt;
  return std::move(*text);
}

constexpr std::string_view process_current_root = "/processes/current/";

}  // namespace

std::expected<std::string, std::string> document_output_name(const nlohmann::json& arguments,
                                                             std::optional<std::string_view> name_key,
                                                             std::string_view source_name,
                                                             std::string_view extension) {
  std::optional<std::string> name = given_text_argument(arguments, "outputPath");
  if (!name && name_key) name = given_text_argument(arguments, *name_key);
  // With extension "pdf", "report.final.docx" gives the stem "report.final", then a fresh id and
  // ".pdf".
  if (!name) {
    const auto dot = source_name.rfind('.');
    const std::string_view stem = dot == std::string_view::npos ? source_name : source_name.substr(0, dot);
    name = fmt::format("{}-{}.{}", stem, new_prefixed_id("version"), extension);
  }
  // Must come before the suffix is added, or "out/" would become "out/.pdf" and pass.
  if (name->ends_with('/') || name->ends_with('\\')) {
    return std::unexpected(std::string(output_path_needs_file_name));
  }
  const std::string suffix = fmt::format(".{}", extension);
  // Only the name is lowered, so extension must be lower case, without its dot. "Report.PDF" stays
  // as it is; "report.docx" becomes "report.docx.pdf".
  if (!ascii_lower(*name).ends_with(suffix)) *name += suffix;
  return std::move(*name);
}

std::string resolve_process_current_path(std::string_view path, bool has_process_run) {
  if (!has_process_run) return std::string(path);
  std::string normalized(path);
  std::ranges::replace(normalized, '\\', '/');
  if (normalized.empty()) return std::string(process_current_root);
  // A rooted path is returned as given, backslashes included; "out\a.pdf" becomes
  // "/processes/current/out/a.pdf".
  for (const std::string_view root : {"/", "threads/", "processes/", "skills/"}) {
    if (normalized.starts_with(root)) return std::string(path);
  }
  return fmt::format("{}{}", process_current_root, normalized);
}

}  // namespace morvane::tools
