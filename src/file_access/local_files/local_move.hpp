#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kMoveIntoItself = "Cannot move a folder into itself.";
inline constexpr const char* kNewNameNotSingle = "New name must be a single file or folder name.";
inline constexpr const char* kNewNameSeparators = "New name must not contain path separators.";

// The sibling of `source` named `new_name` (one plain name only).
std::expected<std::string, std::string> validate_new_name(const std::string& source, std::string_view new_name);

// One rename of the file or the whole subtree through the source's pin,
// after the source (and every descendant) was authorized for delete and the
// destination (and every descendant's new place) for write.
std::expected<nlohmann::json, std::string> move_local_file(
    const FileAccessContext& context, std::string_view source, std::string_view destination,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);
std::expected<nlohmann::json, std::string> move_local_folder(
    const FileAccessContext& context, std::string_view source, std::string_view destination,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);
std::expected<nlohmann::json, std::string> rename_local_file(
    const FileAccessContext& context, std::string_view path, std::string_view new_name,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);
std::expected<nlohmann::json, std::string> rename_local_folder(
    const FileAccessContext& context, std::string_view path, std::string_view new_name,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
