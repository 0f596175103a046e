#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::workspace {

inline constexpr const char* kInvalidWorkspacePath = "Invalid workspace path.";
inline constexpr const char* kInvalidPathSegment = "Invalid attachment path segment.";

// One folder name taken from outside (a conversation, skill or process id):
// refused when empty or holding "/", "\", ".." or ":". Nothing is trimmed.
std::expected<void, std::string> validate_path_segment(std::string_view segment);

// A path below a workspace root: leading "/" skipped, pieces trimmed, empty
// pieces dropped, joined by "/". Refused (kInvalidWorkspacePath) when blank,
// holding "\", ":", "$" or a control character, beginning with "~", or when a
// piece is "." or ".." or holds "..".
std::expected<std::string, std::string> normalize_workspace_relative_path(std::string_view path);

}  // namespace morvane::workspace
