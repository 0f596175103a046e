#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

// "internal.workspace.delete_file": {"operation": "deleted_file", "size"}.
std::expected<nlohmann::json, std::string> delete_local_file(
    const FileAccessContext& context, std::string_view path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// "internal.workspace.delete_folder": the whole subtree is authorized for
// delete first; then entries go from the last collected back to the first,
// so contents go before their folder and the folder itself last.
std::expected<nlohmann::json, std::string> delete_local_folder(
    const FileAccessContext& context, std::string_view path, bool recursive,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
