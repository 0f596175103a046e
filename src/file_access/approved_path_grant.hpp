#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "file_access/file_access_tier.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

// The grant that approving access to `path` gives: the path itself when it
// exists; for a path still to be created, its nearest existing folder,
// covering only that folder's files and the chain down to the new path.
std::expected<TemporaryFileAccessGrant, std::string> approved_path_grant(std::string_view path, std::string_view kind,
                                                                         FileAccessTier tier);

}  // namespace morvane::file_access
