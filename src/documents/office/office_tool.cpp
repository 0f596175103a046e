#include "documents/office/office_tool.hpp"

#include <fmt/format.h>

#include "documents/office/basic_readers.hpp"
#include "documents/office/office_texts.hpp"

namespace morvane::documents {

using nlohmann::json;

namespace {

bool is_basic_reader(std::string_view tool_id) {
  return tool_id.starts_with("internal.document_basic.") || tool_id.starts_with("internal.spreadsheet_basic.") ||
         tool_id.starts_with("internal.presentation_basic.");
}

tools::BuiltinHandlerResult basic_reader_path(const OfficeToolRun& run, std::string_view tool_id,
                                              std::string_view tool_name, const json& arguments) {
  if (run.file_access == nullptr) return std::unexpected(std::string(kReadersNeedFileAccess));
  auto resolved = run.resolve_reference ? run.resolve_reference(arguments) : json(arguments);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  static const std::vector<file_access::TemporaryFileAccessGrant> no_grants;
  ReaderResult output = std::unexpected(std::string());
  try {
    output = run_basic_office_reader(*run.file_access, run.grants != nullptr ? *run.grants : no_grants, tool_id,
                                     *resolved, run.document_settings);
  } catch (const std::exception&) {
    // A reader of outside input that throws must not take the run with it.
    return std::unexpected(std::string(kParserPanicked));
  }
  if (!output) return std::unexpected(std::move(output.error()));
  const std::string summary(kReadOfficeDocument);
  return tools::BuiltinHandlerOutcome{
      summary, tools::internal_tool_record(tool_id, tool_name, "read_only", arguments, true, summary, std::move(*output))};
}

}  // namespace

tools::BuiltinHandlerResult handle_office_tool(const OfficeToolRun& run, std::string_view tool_id,
                                               std::string_view tool_name, const json& arguments) {
  if (is_basic_reader(tool_id)) return basic_reader_path(run, tool_id, tool_name, arguments);
  // Spreadsheet creation and Office automation come with their own work.
  return std::unexpected(fmt::format(fmt::runtime(tools::internal_tool_not_implemented), tool_name, tool_id));
}

}  // namespace morvane::documents
