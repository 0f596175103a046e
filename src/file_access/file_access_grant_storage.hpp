#pragma once

#include <expected>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "file_access/file_access_grant_record.hpp"
#include "file_access/file_access_tier.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::file_access {

inline constexpr const char* kOpGrantList = "file_access.grant.list";
inline constexpr const char* kOpGrantUpsert = "file_access.grant.upsert";
inline constexpr const char* kGrantIdPrefix = "file-grant";

// One permanently approved grant as the upsert stores it.
struct FileAccessGrantWrite {
  std::string path_key;  // path_compare_key of the resolved path
  std::string display_path;
  std::string kind;  // "file" or "folder"
  FileAccessTier tier = FileAccessTier::Read;
  std::string timestamp;  // RFC 3339, taken once by the caller
  // A folder grant covers everything below it, unless it was approved for
  // one new path only (then the files directly inside).
  bool recursive = true;
};

// Every stored grant, by display path without ASCII case, then insertion
// order; each as a user entry whose availability is still "unchecked".
std::expected<std::vector<FileAccessGrantRecord>, std::string> read_file_access_grants(db::Transaction& tx);

// Inserts the grant or replaces the one stored under the same key (keeping
// its id, created_at and migrated_legacy). A folder always covers its whole
// tree. Returns the id of the row that holds the grant.
std::expected<std::string, std::string> write_file_access_grant(db::Transaction& tx, const FileAccessGrantWrite& grant);

// The two storage operations through the facade ("all" and the path key as
// correlation ids). The caller of the upsert holds the file policy write lock.
std::expected<std::vector<FileAccessGrantRecord>, std::string> list_file_access_grants(const db::DbHandle& db);
std::expected<std::string, std::string> store_file_access_grant(const db::DbHandle& db, FileAccessGrantWrite grant);

}  // namespace morvane::file_access
