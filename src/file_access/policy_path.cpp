/*
 * Decides whether a string may serve as a local path and returns its normal form. Length, encoding
 * and outer blanks are tested first, then single characters, then components, and the first
 * failure ends the check. Every refusal carries the same text, so callers cannot tell the reasons
 * apart.
 */
#include "file_access/policy_path.hpp"

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::file_access {
namespace {

bool is_forbidden(char32_t c) {
  switch (c) {
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
    case '%':
      return true;
    default:
      return false;
  }
}

std::unexpected<std::string> refuse() { return std::unexpected(policy_path_error()); }

}  // namespace

std::string policy_path_error() { return kPolicyPathError; }

std::expected<std::string, std::string> validate_policy_path(std::string_view path) {
  if (path.empty() || path.size() > kPolicyPathMaxBytes) return refuse();
  if (!validate_utf8(path)) return refuse();
  // A blank at either end is refused, not trimmed: the path must mean what it says.
  if (trim_unicode_whitespace(path).size() != path.size()) return refuse();
  // Decoding relies on the UTF-8 check above; next_scalar itself advances pos.
  for (std::size_t pos = 0; pos < path.size();) {
    const char32_t c = next_scalar(path, pos);
    if (is_control_character(c) || is_forbidden(c)) return refuse();
  }
  if (path.front() != '/') return refuse();
  if (path == "/") return std::string(path);
  // Index 1 exists here, because the empty path and "/" have already returned.
  if (path[1] == '/') return refuse();

  std::string_view components = path.substr(1);
  // Just one slash is dropped: "/a/" becomes "/a", while "/a//" leaves "a/", whose empty last
  // component is refused.
  if (components.ends_with('/')) components.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = components.find('/', start);
    const std::string_view component = components.substr(start, end == std::string_view::npos ? end : end - start);
    if (component.empty() || component == "." || component == "..") return refuse();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "/" + std::string(components);
}

std::string strip_verbatim_prefix(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::string path_compare_key(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace morvane::file_access
