/*
 * Reads and writes the user's stored file access grants in the file_access_grants table. Two
 * functions work inside a transaction the caller already has, so grants can be read together with
 * other rows; the other two wrap them in a read or write of their own through the database facade.
 * The path key identifies a grant, so storing the same key again updates its row instead of adding
 * a second one.
 */
#include "file_access/file_access_grant_storage.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/detail/file_access_tier_column.hpp"
#include "utils/ids.hpp"

namespace morvane::file_access {

std::expected<std::vector<FileAccessGrantRecord>, std::string> read_file_access_grants(db::Transaction& tx) {
  return tx.query_rows(
      "SELECT id, path, display_path, kind, recursive, created_at, updated_at, tier, migrated_legacy "
      "FROM file_access_grants ORDER BY display_path COLLATE NOCASE ASC, rowid ASC",
      [](const db::Statement& row) -> std::expected<FileAccessGrantRecord, std::string> {
        // Column numbers follow the SELECT list (tier is 7, migrated_legacy 8), so the two must
        // change together. The tier is converted first: a text that fails turns the row into an
        // error, not into a grant with a default tier.
        auto tier = read_file_access_tier_column(row, 7);
        if (!tier) return std::unexpected(std::move(tier.error()));
        FileAccessGrantRecord record;
        record.id = row.column_text(0);
        record.path = row.column_text(1);
        record.display_path = row.column_text(2);
        record.kind = row.column_text(3);
        record.recursive = row.column_int64(4) != 0;
        record.built_in = false;
        record.tier = *tier;
        record.owner = "user";
        record.migrated_legacy = row.column_int64(8) != 0;
        record.availability = "unchecked";
        record.created_at = row.column_text(5);
        record.updated_at = row.column_text(6);
        return record;
      });
}

std::expected<std::string, std::string> write_file_access_grant(db::Transaction& tx,
                                                                const FileAccessGrantWrite& grant) {
  // The id is looked up before the upsert because an update leaves the stored id alone; returning
  // a fresh id for a known path would name no row. Both statements run in one transaction.
  auto found = tx.query_optional("SELECT id FROM file_access_grants WHERE path = ?1",
                                 [](const db::Statement& row) { return row.column_text(0); }, grant.path_key);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::string id = *found ? std::move(**found) : new_prefixed_id(kGrantIdPrefix);

  // A file grant is stored as not recursive even when the caller leaves the flag at its default of
  // true.
  const bool recursive = grant.kind == "folder" && grant.recursive;
  // A grant for the files directly inside never replaces one that reaches
  // further at another tier: the two cannot be one row.
  auto upserted = tx.run(
      "INSERT INTO file_access_grants (id, path, display_path, kind, recursive, created_at, updated_at, tier) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
      "ON CONFLICT(path) DO UPDATE SET display_path = excluded.display_path, kind = excluded.kind, "
      "recursive = excluded.recursive, tier = excluded.tier, updated_at = excluded.updated_at "
      "WHERE NOT (excluded.kind = 'folder' AND excluded.recursive = 0 AND file_access_grants.kind = 'folder' "
      "AND file_access_grants.recursive = 1)",
      id, grant.path_key, grant.display_path, grant.kind, recursive ? 1 : 0, grant.timestamp,
      std::string(json::enum_text(grant.tier)));
  if (!upserted) return std::unexpected(std::move(upserted.error()));
  // Also reached when the WHERE clause skipped the update. With a recursive folder stored at Read
  // and a non-recursive one arriving at Write, the row stays recursive at Read and its id is
  // returned.
  return id;
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> list_file_access_grants(const db::DbHandle& db) {
  return db::db_read(db, kOpGrantList, "all", [](db::Transaction& tx) { return read_file_access_grants(tx); });
}

std::expected<std::string, std::string> store_file_access_grant(const db::DbHandle& db, FileAccessGrantWrite grant) {
  // Copied out first, since the grant, path key included, is moved into the lambda in the same
  // call.
  std::string correlation = grant.path_key;
  return db::db_write(db, kOpGrantUpsert, std::move(correlation),
                      [grant = std::move(grant)](db::Transaction& tx) { return write_file_access_grant(tx, grant); });
}

}  // namespace morvane::file_access
