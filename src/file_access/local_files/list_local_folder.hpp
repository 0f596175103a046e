#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr std::size_t kListMaxEntries = 500;
inline constexpr const char* kFolderNotAllowed =
    "Folder '{}' is not allowed. Provide this path to the file tool so the app can ask the user for access before "
    "running it.";
inline constexpr const char* kCouldNotList = "Could not list '{}': {}";

// "internal.files.list_folder" on a local folder (the internal files folder
// when no path is given): at most 500 entries pulled, each shown only when
// it passes its own authorization and a root covers it.
std::expected<nlohmann::json, std::string> list_local_folder(
    const FileAccessContext& context, const std::optional<std::string>& path,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
