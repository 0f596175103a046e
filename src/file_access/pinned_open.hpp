#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "file_access/pinned_paths.hpp"

namespace morvane::file_access {

// Opens a pinned path for I/O (`flags` as for open, O_NOFOLLOW and O_CLOEXEC
// added) by its pinned parent's descriptor and proves that the descriptor
// holds the pinned object. Errors are the system's texts. The caller closes
// the descriptor.
std::expected<int, std::string> open_pinned_path(const PinnedPaths& pins, const std::string& path, int flags);

// Whether an open failed because the path no longer holds the pinned file
// or folder (it was swapped, or is not a file or folder at all).
bool is_pinned_object_changed(std::string_view error);

// The same for reading a file.
std::expected<int, std::string> open_pinned_file_read(const PinnedPaths& pins, const std::string& path);

}  // namespace morvane::file_access
