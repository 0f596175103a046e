#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kParentFolderMissing = "Parent folder does not exist.";

// "internal.workspace.create_folder": the new folder (and, with
// create_parents, its missing parents), each made inside a pinned parent.
std::expected<nlohmann::json, std::string> create_local_folder(
    const FileAccessContext& context, std::string_view path, bool create_parents,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
