/*
 * Keeps the connection in a single table row whose id is the constant kActiveRow, so a new connect
 * overwrites the former one instead of adding a row. Saving is the one operation that can create
 * the row; the token expiry and sync status updates change it only where it exists. The row's id
 * and its status column are separate things: the status load requires both to match, while the
 * expiry read and the updates go by id alone.
 */
#include "enterprise/connection_rows.hpp"

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "enterprise/service_records.hpp"

namespace morvane::enterprise {

std::expected<std::optional<EnterpriseConnectionStatus>, std::string> load_connection_row(const db::DbHandle& db) {
  return db::db_read(db, kOpConnectionLoad, kActiveRow, [](db::Transaction& tx) {
    return tx.query_optional(
        "SELECT enterprise_id, enterprise_name, enterprise_domain, enterprise_user_id, email, role, status, "
        "connected_at, last_sync_at, sync_status, last_error FROM enterprise_connections "
        "WHERE id = ?1 AND status = 'active'",
        [](const db::Statement& row) {
          // `connected` is a constant because the WHERE clause has already let through only an
          // active row. The indexes 0 to 10 follow the order of the SELECT list.
          return EnterpriseConnectionStatus{
              .connected = true,
              .enterprise_id = row.column_optional_text(0),
              .enterprise_name = row.column_optional_text(1),
              .enterprise_domain = row.column_optional_text(2),
              .enterprise_user_id = row.column_optional_text(3),
              .email = row.column_optional_text(4),
              .role = row.column_optional_text(5),
              .status = row.column_optional_text(6),
              .connected_at = row.column_optional_text(7),
              .last_sync_at = row.column_optional_text(8),
              .sync_status = row.column_optional_text(9),
              .last_error = row.column_optional_text(10),
          };
        },
        kActiveRow);
  });
}

std::expected<void, std::string> save_connection_row(const db::DbHandle& db,
                                                     const BackendEnterpriseConnectResponse& answer,
                                                     const std::string& now) {
  // One statement covers both first connect and reconnect. A first connect at T1 stores T1 as
  // connected_at and updated_at, as ?8 is used for both. A reconnect at T2 finds the row by id:
  // COALESCE keeps T1 as connected_at, updated_at becomes T2, and the old error and disconnect
  // time are cleared. last_sync_at is missing from the update list, which is what preserves it.
  return db::db_write(db, kOpConnectionSave, kActiveRow, [&](db::Transaction& tx) {
    return tx.run(
        "INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_domain, "
        "enterprise_user_id, email, role, status, connected_at, sync_status, access_token_expires_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'active', ?8, 'connected', ?9, ?8) "
        "ON CONFLICT(id) DO UPDATE SET enterprise_id = excluded.enterprise_id, "
        "enterprise_name = excluded.enterprise_name, enterprise_domain = excluded.enterprise_domain, "
        "enterprise_user_id = excluded.enterprise_user_id, email = excluded.email, role = excluded.role, "
        "status = 'active', connected_at = COALESCE(enterprise_connections.connected_at, excluded.connected_at), "
        "disconnected_at = NULL, sync_status = 'connected', last_error = NULL, "
        "access_token_expires_at = excluded.access_token_expires_at, updated_at = excluded.updated_at",
        kActiveRow, answer.enterprise_id, answer.enterprise_name, answer.enterprise_domain, answer.enterprise_user_id,
        answer.email, answer.role, now, answer.access_token_expires_at);
  });
}

// An empty result means either that there is no row or that its expiry is NULL; callers can't tell
// the two apart.
std::expected<std::optional<std::string>, std::string> load_token_expiry(const db::DbHandle& db) {
  return db::db_read(db, kOpLoadTokenExpiry, kActiveRow,
                     [](db::Transaction& tx) -> std::expected<std::optional<std::string>, std::string> {
                       // The outer optional says whether the row exists, the inner one whether the
                       // column holds a value.
                       auto row = tx.query_optional(
                           "SELECT access_token_expires_at FROM enterprise_connections WHERE id = ?1",
                           [](const db::Statement& r) { return r.column_optional_text(0); }, kActiveRow);
                       if (!row) return std::unexpected(std::move(row.error()));
                       if (!*row) return std::optional<std::string>();
                       // Reached only with a row, so the first dereference unwraps the result and
                       // the second the row, leaving the possibly empty column value.
                       return std::move(**row);
                     });
}

std::expected<void, std::string> update_token_expiry(const db::DbHandle& db, const std::string& expires_at,
                                                     const std::string& now) {
  return db::db_write(db, kOpUpdateTokenExpiry, kActiveRow, [&](db::Transaction& tx) {
    // updated_at moves along with the expiry; the status and the sync columns stay as they are.
    return tx.run("UPDATE enterprise_connections SET access_token_expires_at = ?1, updated_at = ?2 WHERE id = ?3",
                  expires_at, now, kActiveRow);
  });
}

std::expected<void, std::string> update_sync_status_row(const db::DbHandle& db, const std::string& sync_status,
                                                        const std::optional<std::string>& last_error,
                                                        const std::string& now) {
  // last_error is written on each call, so an empty one clears the stored error. With 'synced' at
  // T1, ?3 sets both updated_at and last_sync_at to T1; another status at T2 moves updated_at to
  // T2 and leaves last_sync_at at T1.
  return db::db_write(db, kOpUpdateSyncStatus, kActiveRow, [&](db::Transaction& tx) {
    return tx.run(
        "UPDATE enterprise_connections SET sync_status = ?1, last_error = ?2, updated_at = ?3, "
        "last_sync_at = CASE WHEN ?1 = 'synced' THEN ?3 ELSE last_sync_at END WHERE id = ?4",
        sync_status, last_error, now, kActiveRow);
  });
}

}  // namespace morvane::enterprise
