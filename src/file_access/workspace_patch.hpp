#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_access/file_access_tier.hpp"

namespace morvane::file_access {

// The patch text is parsed here, below the workspace, because the access
// check of tool calls reads the same paths the workspace later commits.

struct PatchHunk {
  std::optional<std::string> anchor;
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  bool end_of_file = false;
  friend bool operator==(const PatchHunk&, const PatchHunk&) = default;
};

struct AddFile {
  std::string path;
  std::string contents;
  friend bool operator==(const AddFile&, const AddFile&) = default;
};

struct DeleteFile {
  std::string path;
  friend bool operator==(const DeleteFile&, const DeleteFile&) = default;
};

struct UpdateFile {
  std::string path;
  std::vector<PatchHunk> hunks;
  std::optional<std::string> move_to;
  friend bool operator==(const UpdateFile&, const UpdateFile&) = default;
};

using PatchOperation = std::variant<AddFile, DeleteFile, UpdateFile>;

// The path an operation names first (the source of an update).
const std::string& patch_operation_path(const PatchOperation& operation);

// The patch text as an ordered list of file operations, or the one message
// that refuses it. Reads no file and resolves no path.
std::expected<std::vector<PatchOperation>, std::string> parse_workspace_patch(std::string_view text);

struct PatchTouchedPath {
  std::string_view path;  // borrowed from the operation
  FileAccessTier tier;
  bool must_exist;
};

std::vector<PatchTouchedPath> patch_touched_paths(const std::vector<PatchOperation>& operations);

}  // namespace morvane::file_access
