/*
 * Turns path text from outside into text that can be joined below a folder: one function accepts
 * or refuses a segment as it stands, the other rebuilds a path piece by piece. Both look at the
 * text alone, not at the disk.
 */
#include "workspace/workspace_relative_path.hpp"

#include <vector>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::workspace {

std::expected<void, std::string> validate_path_segment(std::string_view segment) {
  if (segment.empty() || segment.find_first_of("/\\:") != std::string_view::npos ||
      segment.find("..") != std::string_view::npos) {
    return std::unexpected(kInvalidPathSegment);
  }
  return {};
}

std::expected<std::string, std::string> normalize_workspace_relative_path(std::string_view path) {
  const auto invalid = std::unexpected(kInvalidWorkspacePath);
  if (!check_utf8(path) || contains_control_character(path)) return invalid;
  std::string_view rest = trim_unicode_whitespace(path);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty() || rest.find_first_of("\\:$") != std::string_view::npos || rest.starts_with('~')) return invalid;
  std::string out;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (piece.empty()) continue;
    // The piece is already trimmed, so "a/ .. /b" is caught; a name like "a..b" is refused too.
    if (piece == "." || piece.find("..") != std::string_view::npos) return invalid;
    if (!out.empty()) out += '/';
    out += piece;
  }
  // Slashes and blanks alone end here: "/ /" loses its first slash, then its blank piece is
  // dropped.
  if (out.empty()) return invalid;
  return out;
}

}  // namespace morvane::workspace
