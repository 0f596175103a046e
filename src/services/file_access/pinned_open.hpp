#pragma once

#include <expected>
#include <string>

#include "services/file_access/pinned_paths.hpp"

namespace morvane::file_access {

// Opens a pinned file for reading by its pinned parent's descriptor and
// proves that the descriptor holds the pinned file. Errors are the system's
// texts. The caller closes the descriptor.
std::expected<int, std::string> open_pinned_file_read(const PinnedPaths& pins, const std::string& path);

}  // namespace morvane::file_access
