#pragma once

#include <expected>
#include <string>
#include <vector>

#include "documents/archives/archive_entry.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::documents {

inline constexpr const char* kPartialCleanupFailed = "{}; partial output cleanup failed: {}";

// Writes validated entries into the new folder `destination`: every folder
// (parents first), then every file, each created new inside its pinned
// parent. All or nothing: on a failure everything created is removed again,
// last created first, and removals that fail are added to the error.
std::expected<void, std::string> extract_archive(const file_access::FileAccessContext& context,
                                                 const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                                 const std::string& destination,
                                                 const std::vector<ArchiveEntry>& entries);

}  // namespace morvane::documents
