#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/archives/archive_entry.hpp"

namespace morvane::documents {

// The portable form of an entry path: leading "./" removed, one trailing "/"
// of a folder removed; relative, 1 to 1024 bytes, at most 32 components,
// no "\", no control character, none of < > : " | ? *, no empty, "." or ".."
// component and no Windows device name. Refusals show the path with its
// leading "./" removed.
std::expected<std::string, std::string> validate_archive_entry_path(std::string_view path, bool is_folder);

// The whole list: entry count, every path again, no duplicate paths even
// without regard to letter case, one spelling per folder, no file that is
// also a parent folder, and the expanded byte limit.
std::expected<void, std::string> check_archive_entries(const std::vector<ArchiveEntry>& entries);

}  // namespace morvane::documents
