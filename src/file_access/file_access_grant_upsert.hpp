#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "file_access/file_access_context.hpp"
#include "file_access/file_access_grant_record.hpp"
#include "file_access/file_access_tier.hpp"

namespace morvane::file_access {

// Stores a grant the user approved permanently, under the file policy write
// lock (so never while holding a read guard). The same path approved again
// keeps its id and takes the later kind and tier; a folder is recursive
// unless `recursive` is false (then it covers the files directly inside, and
// never narrows a recursive folder grant stored under the same path).
std::expected<FileAccessGrantRecord, std::string> upsert_file_access_grant(const FileAccessContext& context,
                                                                           std::string_view path,
                                                                           std::string_view kind, FileAccessTier tier,
                                                                           bool recursive = true);

}  // namespace morvane::file_access
