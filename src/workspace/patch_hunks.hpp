#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/workspace_patch.hpp"

namespace morvane::workspace {

inline constexpr const char* kAnchorConflict = "Patch conflict in '{}' hunk {}: anchor matched {} times.";
inline constexpr const char* kContextConflict = "Patch conflict in '{}' hunk {}: context matched {} times.";
inline constexpr const char* kEndOfFileConflict = "Patch conflict in '{}' hunk {}: expected end of file.";

// The new text of a file after its hunks, matched exactly and in file order.
// The file's line ending (CR LF when it holds one anywhere, else LF) and its
// final newline are kept. `path` only names the file in conflict messages.
std::expected<std::string, std::string> apply_patch_hunks(std::string_view old_text,
                                                          const std::vector<file_access::PatchHunk>& hunks,
                                                          std::string_view path);

}  // namespace morvane::workspace
