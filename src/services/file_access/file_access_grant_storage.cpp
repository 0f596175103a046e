/*
 * Reads and writes the user's permanent file access grants, one row per path key. Writing a path
 * that already has a grant updates that row and keeps its id, so callers can hold on to an id
 * across changes. The transaction-level functions do the SQL, and list_file_access_grants and
 * store_file_access_grant wrap them in a database read or write.
 */
#include "services/file_access/file_access_grant_storage.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "services/file_access/sql_error.hpp"
#include "utils/ids.hpp"

namespace morvane::file_access {

std::expected<std::vector<FileAccessGrantRecord>, std::string> read_file_access_grants(db::Transaction& tx) {
  // Order ignores ASCII case in the display path, and rowid settles ties so that the list stays
  // stable.
  auto statement = tx.prepare(
      "SELECT id, path, display_path, kind, recursive, created_at, updated_at, tier, migrated_legacy "
      "FROM file_access_grants ORDER BY display_path COLLATE NOCASE ASC, rowid ASC");
  if (!statement) return sql_error(statement.error());
  std::vector<FileAccessGrantRecord> records;
  while (true) {
    auto row = statement->step();
    if (!row) return sql_error(row.error());
    if (!*row) break;
    // One row with an unknown tier fails the whole list.
    auto tier = json::enum_from_text<FileAccessTier>(statement->column_text(7));
    if (!tier) return std::unexpected(std::string(kTierConversionFailed));
    FileAccessGrantRecord record;
    record.id = statement->column_text(0);
    record.path = statement->column_text(1);
    record.display_path = statement->column_text(2);
    record.kind = statement->column_text(3);
    record.recursive = statement->column_int64(4) != 0;
    record.built_in = false;
    record.tier = *tier;
    record.owner = "user";
    record.migrated_legacy = statement->column_int64(8) != 0;
    // No disk check happens here; load_file_access_settings later replaces this value.
    record.availability = "unchecked";
    record.created_at = statement->column_text(5);
    record.updated_at = statement->column_text(6);
    records.push_back(std::move(record));
  }
  return records;
}

std::expected<std::string, std::string> write_file_access_grant(db::Transaction& tx,
                                                                const FileAccessGrantWrite& grant) {
  auto find = tx.prepare("SELECT id FROM file_access_grants WHERE path = ?1");
  if (!find) return sql_error(find.error());
  if (auto bound = find->bind(1, grant.path_key); !bound) return sql_error(bound.error());
  auto found = find->step();
  if (!found) return sql_error(found.error());
  // The lookup decides which id is returned: the stored one for a known path, a new one otherwise.
  // Without it, an update would return a fresh id that no row carries.
  const std::string id = *found ? find->column_text(0) : new_prefixed_id(kGrantIdPrefix);

  const bool recursive = grant.kind == "folder";
  // On conflict, id and created_at are left out of the update. A grant first written at T1 and
  // again at T2 keeps created_at T1 and gets updated_at T2; on a first insert ?6 fills both.
  auto upsert = tx.prepare(
      "INSERT INTO file_access_grants (id, path, display_path, kind, recursive, created_at, updated_at, tier) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
      "ON CONFLICT(path) DO UPDATE SET display_path = excluded.display_path, kind = excluded.kind, "
      "recursive = excluded.recursive, tier = excluded.tier, updated_at = excluded.updated_at");
  if (!upsert) return sql_error(upsert.error());
  if (auto bound = upsert->bind_all(id, grant.path_key, grant.display_path, grant.kind, recursive ? 1 : 0,
                                    grant.timestamp, std::string(json::enum_text(grant.tier)));
      !bound) {
    return sql_error(bound.error());
  }
  if (auto ran = upsert->run(); !ran) return sql_error(ran.error());
  return id;
}

std::expected<std::vector<FileAccessGrantRecord>, std::string> list_file_access_grants(const db::DbHandle& db) {
  return db::db_read(db, kOpGrantList, "all", [](db::Transaction& tx) { return read_file_access_grants(tx); });
}

std::expected<std::string, std::string> store_file_access_grant(const db::DbHandle& db, FileAccessGrantWrite grant) {
  // Copied before the call, since the lambda below moves grant and arguments have no fixed order
  // of evaluation.
  std::string correlation = grant.path_key;
  return db::db_write(db, kOpGrantUpsert, std::move(correlation),
                      [grant = std::move(grant)](db::Transaction& tx) { return write_file_access_grant(tx, grant); });
}

}  // namespace morvane::file_access
