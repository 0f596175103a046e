#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_access/file_access_context.hpp"
#include "file_access/file_access_tier.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::file_access {

inline constexpr const char* kAccessKindInvalid = "File access kind must be 'file' or 'folder'.";

// Whether a path is already granted, for the approval flow. Probes pin
// nothing and take no lock: the later authorization repeats every check.
struct FileAccessStatus {
  std::string path;  // the validated path, or for a new path its nearest existing ancestor
  std::string kind;  // as asked; "folder" for a new path
  bool granted = false;
  std::optional<FileAccessTier> tier;  // only for existing paths

  nlohmann::json to_json() const;
};

// An existing file or folder; refused with the enterprise text when only an
// enterprise policy stands in the way.
std::expected<FileAccessStatus, std::string> file_access_status(
    const FileAccessContext& context, std::string_view path, std::string_view kind, FileAccessTier tier,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

// A path that does not exist yet: reports its nearest existing ancestor.
std::expected<FileAccessStatus, std::string> new_path_access_status(
    const FileAccessContext& context, std::string_view path, FileAccessTier tier,
    const std::vector<TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::file_access
