/*
 * Stores and reads the connection rows of the internal tools in the table
 * internal_tool_connections. The readers share one column list and one row decoder, which depend
 * on each other's order. The writers are an upsert that stamps its own times, a restore that
 * writes the times it is given, and a delete by id. Each operation runs as a callback inside a
 * single db_read or db_write, and its failure comes back as an error string.
 */
#include "connections/internal_tool_connection.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::connections {
namespace {

using db::Statement;
using db::Transaction;

// The decoder reads these columns by position: 0 to 4 are required texts, 5 the scopes, 6 to 13
// optional texts, 14 and 15 the times. Adding or moving a column here means changing
// row_to_internal_tool_connection with it.
constexpr const char* kColumns =
    "SELECT id, provider, service, status, scope_profile, granted_scopes_json, account_id, account_email, "
    "account_display_name, account_avatar_url, expires_at, last_refreshed_at, last_error, metadata_json, "
    "created_at, updated_at FROM internal_tool_connections";

std::expected<std::optional<std::string>, std::string> optional_text(const Statement& row, int column) {
  return db::optional_text_column(row, column);
}

std::expected<std::string, std::string> required_text(const Statement& row, int column) {
  return db::text_column(row, column);
}

// A null column counts as no scopes, but text that is present must be a JSON array of strings:
// ["a","b"] gives two scopes, while ["a",1] fails as a whole instead of keeping the first. The 5
// in the message is the column's position in kColumns.
std::expected<std::vector<std::string>, std::string> parse_granted_scopes(const std::optional<std::string>& text) {
  if (!text) return std::vector<std::string>{};
  const auto conversion = [](std::string_view why) {
    return std::unexpected(fmt::format("Conversion error from type Text at index: 5, {}", why));
  };
  // With exceptions turned off, a syntax error comes back as a discarded value, so it must be
  // checked before the type.
  const auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return conversion("granted scopes are not valid JSON");
  if (!value.is_array()) return conversion("granted scopes are not a JSON array");
  std::vector<std::string> scopes;
  for (const auto& item : value) {
    if (!item.is_string()) return conversion("granted scopes hold a value that is not a string");
    scopes.push_back(item.get<std::string>());
  }
  return scopes;
}

// The first column that cannot be decoded ends the row with its error, and no partly filled record
// gets out.
std::expected<InternalToolConnectionRecord, std::string> row_to_internal_tool_connection(const Statement& row) {
  // Read ahead of columns 0 to 4 but parsed after them, so a read error here is reported first,
  // while bad JSON is reported only once those five have been read.
  auto scopes_text = optional_text(row, 5);
  if (!scopes_text) return std::unexpected(std::move(scopes_text.error()));
  InternalToolConnectionRecord record;
  // The position in this array is the column number, so the entries must keep the order of
  // kColumns.
  std::string* required[] = {&record.id, &record.provider, &record.service, &record.status, &record.scope_profile};
  for (int i = 0; i < 5; ++i) {
    auto text = required_text(row, i);
    if (!text) return std::unexpected(std::move(text.error()));
    *required[i] = std::move(*text);
  }
  auto scopes = parse_granted_scopes(*scopes_text);
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  record.granted_scopes = std::move(*scopes);
  // Entry i belongs to column 6 + i: account_id is column 6 and metadata_json, the eighth, is
  // column 13. A new entry also needs the loop bound raised and the two time columns below
  // shifted.
  std::optional<std::string>* optional[] = {&record.account_id,         &record.account_email,
                                            &record.account_display_name, &record.account_avatar_url,
                                            &record.expires_at,         &record.last_refreshed_at,
                                            &record.last_error,         &record.metadata_json};
  for (int i = 0; i < 8; ++i) {
    auto text = optional_text(row, 6 + i);
    if (!text) return std::unexpected(std::move(text.error()));
    *optional[i] = std::move(*text);
  }
  auto created = required_text(row, 14);
  if (!created) return std::unexpected(std::move(created.error()));
  auto updated = required_text(row, 15);
  if (!updated) return std::unexpected(std::move(updated.error()));
  record.created_at = std::move(*created);
  record.updated_at = std::move(*updated);
  return record;
}

}  // namespace

std::expected<std::optional<InternalToolConnectionRecord>, std::string> internal_tools_get(
    const db::DbHandle& db, const std::string& provider, const std::string& service) {
  // The callback holds its own copies of the strings and does not depend on the caller's
  // references.
  return db::db_read(db, "internal_tools.get", provider + ":" + service, [provider, service](Transaction& tx) {
    return tx.query_optional(std::string(kColumns) + " WHERE provider = ?1 AND service = ?2",
                             row_to_internal_tool_connection, provider, service);
  });
}

std::expected<std::optional<InternalToolConnectionRecord>, std::string> internal_tools_get_by_id(
    const db::DbHandle& db, const std::string& id) {
  return db::db_read(db, "internal_tools.get_by_id", id, [id](Transaction& tx) {
    return tx.query_optional(std::string(kColumns) + " WHERE id = ?1", row_to_internal_tool_connection, id);
  });
}

std::expected<std::vector<InternalToolConnectionRecord>, std::string> internal_tools_list(const db::DbHandle& db) {
  return db::db_read(db, "internal_tools.list", "internal-tools", [](Transaction& tx) {
    return tx.query_rows(std::string(kColumns) + " ORDER BY provider, service", row_to_internal_tool_connection);
  });
}

// Removes the table row alone; the connection's secrets are kept elsewhere and are not touched by
// this statement.
std::expected<void, std::string> internal_tools_delete(const db::DbHandle& db, const std::string& id) {
  return db::db_write(db, "internal_tools.delete", id, [id](Transaction& tx) {
    return tx.run("DELETE FROM internal_tool_connections WHERE id = ?1", id);
  });
}

std::expected<std::string, std::string> internal_tools_upsert(const db::DbHandle& db,
                                                              InternalToolConnectionUpsert input) {
  // Taken before the transaction, so a clock failure ends the call with nothing written.
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // Must be built before input is moved into the callback below. Without an id it reads like
  // "google:gmail".
  std::string correlation = input.id.value_or(input.provider + ":" + input.service);
  return db::db_write(db, "internal_tools.upsert", std::move(correlation),
                      [input = std::move(input), now = *now](Transaction& tx) -> std::expected<std::string, std::string> {
                        // The lookup and the write share one transaction, so the id chosen below
                        // still matches the table when the row is written.
                        auto found = tx.query_optional(
                            "SELECT id FROM internal_tool_connections WHERE provider = ?1 AND service = ?2",
                            [](const Statement& row) { return row.column_text(0); }, input.provider, input.service);
                        if (!found) return std::unexpected(std::move(found.error()));
                        // An id from the caller wins, then the id of the row already stored for
                        // this provider and service, and only then a new one. Reusing the stored
                        // id is what turns the insert below into an update.
                        const std::string id =
                            input.id ? *input.id : (*found ? **found : new_prefixed_id(kConnectionIdPrefix));
                        // On a conflict everything but id and created_at is taken from the input.
                        // Nothing is merged with the old row, so a caller must pass every value it
                        // wants to keep, not just the changed ones. The same time is bound to ?15
                        // and ?16, and on an update only updated_at takes it.
                        auto written = tx.run(
                            "INSERT INTO internal_tool_connections (id, provider, service, status, scope_profile, "
                            "granted_scopes_json, account_id, account_email, account_display_name, "
                            "account_avatar_url, expires_at, last_refreshed_at, last_error, metadata_json, "
                            "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                            "?13, ?14, ?15, ?16) ON CONFLICT(id) DO UPDATE SET provider = excluded.provider, "
                            "service = excluded.service, status = excluded.status, scope_profile = "
                            "excluded.scope_profile, granted_scopes_json = excluded.granted_scopes_json, "
                            "account_id = excluded.account_id, account_email = excluded.account_email, "
                            "account_display_name = excluded.account_display_name, account_avatar_url = "
                            "excluded.account_avatar_url, expires_at = excluded.expires_at, last_refreshed_at = "
                            "excluded.last_refreshed_at, last_error = excluded.last_error, metadata_json = "
                            "excluded.metadata_json, updated_at = excluded.updated_at",
                            id, input.provider, input.service, input.status, input.scope_profile,
                            input.granted_scopes_json, input.account_id, input.account_email,
                            input.account_display_name, input.account_avatar_url, input.expires_at,
                            input.last_refreshed_at, input.last_error, input.metadata_json, now, now);
                        if (!written) return std::unexpected(std::move(written.error()));
                        return id;
                      });
}

std::expected<void, std::string> internal_tools_restore(const db::DbHandle& db,
                                                        const InternalToolConnectionRecord& record) {
  return db::db_write(db, "internal_tools.restore", record.id, [record](Transaction& tx) {
    // REPLACE drops the current row with this id and inserts the record, which is how created_at
    // returns to its old value, something the upsert would leave alone. It also works when the row
    // has been deleted since. The scopes are turned back into JSON text, so a column that was null
    // is written as [] and decodes to the same empty list.
    return tx.run(
        "INSERT OR REPLACE INTO internal_tool_connections (id, provider, service, status, scope_profile, "
        "granted_scopes_json, account_id, account_email, account_display_name, account_avatar_url, expires_at, "
        "last_refreshed_at, last_error, metadata_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
        "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        record.id, record.provider, record.service, record.status, record.scope_profile,
        nlohmann::json(record.granted_scopes).dump(), record.account_id, record.account_email,
        record.account_display_name, record.account_avatar_url, record.expires_at, record.last_refreshed_at,
        record.last_error, record.metadata_json, record.created_at, record.updated_at);
  });
}

}  // namespace morvane::connections
