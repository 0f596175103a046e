/*
 * Carries an entry of the file access settings list from storage to its JSON form. Stored grants,
 * enterprise policies and the built-in folder share this one shape, told apart by owner and
 * built_in. Storage fills in what was granted, while availability and effective_tier are settled
 * later, once the paths are checked on disk and against the roots in force.
 */
#pragma once

#include <optional>
#include <string>

#include "file_access/file_access_tier.hpp"
#include "utils/json/record.hpp"

namespace morvane::file_access {

// One entry of the file access settings list: a stored grant, an enterprise
// file policy or the built-in folder.
struct FileAccessGrantRecord {
  std::string id;
  std::string path;  // comparison key
  std::string display_path;
  std::string kind;  // "file" or "folder"
  // For a folder, false limits the entry to the files directly inside; the upsert stores false for
  // a file.
  bool recursive = true;
  bool built_in = false;
  FileAccessTier tier = FileAccessTier::Read;
  std::string owner;  // "user", "enterprise" or "built_in"
  std::optional<std::string> enterprise_id;
  std::optional<std::string> managed_resource_id;
  bool migrated_legacy = false;
  // "unchecked", "available", "unavailable", "unsupported_cached", "expired"
  std::string availability;
  // Empty until worked out, and also when no root in force grants the path; may differ from tier,
  // which is what this entry itself grants.
  std::optional<FileAccessTier> effective_tier;
  std::string created_at;
  std::string updated_at;

  friend bool operator==(const FileAccessGrantRecord&, const FileAccessGrantRecord&) = default;
};

// The strings are the JSON keys: changing one changes the output, renaming a member does not.
inline auto json_record(json::Of<FileAccessGrantRecord>) {
  using R = FileAccessGrantRecord;
  return json::record<R>("FileAccessGrantRecord", json::field(&R::id, "id"), json::field(&R::path, "path"),
                         json::field(&R::display_path, "displayPath"), json::field(&R::kind, "kind"),
                         json::field(&R::recursive, "recursive"), json::field(&R::built_in, "builtIn"),
                         json::field(&R::tier, "tier"), json::field(&R::owner, "owner"),
                         json::field(&R::enterprise_id, "enterpriseId"),
                         json::field(&R::managed_resource_id, "managedResourceId"),
                         json::field(&R::migrated_legacy, "migratedLegacy"),
                         json::field(&R::availability, "availability"),
                         json::field(&R::effective_tier, "effectiveTier"), json::field(&R::created_at, "createdAt"),
                         json::field(&R::updated_at, "updatedAt"));
}

}  // namespace morvane::file_access
