/*
 * Turns one session's rows into a single JSON object that maps each table name to an array of row
 * objects. Rows are read with every column the table has, converted value by value and then
 * compared with the checksums they keep. A mismatch marks the row and the export continues, while
 * a database error ends it without a partial document. The caller's transaction covers all the
 * tables.
 */
#include "journal/session_export.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <utility>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "utils/base64.hpp"
#include "utils/payload_digest.hpp"
#include "utils/utf8.hpp"

namespace morvane::journal {
namespace {

// Table and selecting column; fixed here, never taken from input.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTables = {{
    {"agent_sessions", "id"},
    {"agent_epochs", "session_id"},
    {"agent_events", "session_id"},
    {"agent_requests", "session_id"},
    {"agent_calls", "session_id"},
    {"agent_compaction_staging", "session_id"},
    {"agent_payloads", "session_id"},
}};

nlohmann::json column_value(const db::Statement& stmt, int column) {
  // SQLite types each value, not just the column, so the choice is made anew for every row.
  switch (sqlite3_column_type(stmt.native(), column)) {
    case SQLITE_INTEGER:
      return stmt.column_int64(column);
    case SQLITE_FLOAT: {
      const double value = stmt.column_double(column);
      // JSON has no form for infinity or NaN, so these become null.
      return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
    }
    case SQLITE_TEXT:
      // The JSON library refuses to serialise invalid UTF-8, so damaged text is made valid here.
      // The checksum test reads the raw bytes instead and still sees the damage.
      return decode_utf8_lossy(stmt.column_text(column));
    case SQLITE_BLOB: {
      const auto blob = stmt.column_blob(column);
      const std::string_view bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
      return nlohmann::json{{"data", base64_encode(bytes)}, {"encoding", "base64"}};
    }
    default:
      return nullptr;
  }
}

// The stored texts of a row and the checksum each keeps, by column name.
struct CheckedColumns {
  std::string_view text;
  std::string_view hash;
};
// agent_epochs appears twice because its rows keep two separate checksums, and either one can mark
// the row.
constexpr std::array<std::pair<std::string_view, CheckedColumns>, 3> kCheckedColumns = {{
    {"agent_events", {"payload", "payload_hash"}},
    {"agent_epochs", {"prefix_json", "prefix_hash"}},
    {"agent_epochs", {"checkpoint", "checkpoint_hash"}},
}};

// Looked up by name because SELECT * fixes no positions; -1 means the table has no such column.
int column_index(const db::Statement& stmt, std::string_view name) {
  for (int i = 0; i < stmt.column_count(); ++i)
    if (stmt.column_name(i) == name) return i;
  return -1;
}

// The length comes from the blob and not from a terminator, so bytes after an embedded zero are
// included in the hash.
std::string column_bytes(const db::Statement& stmt, int column) {
  const auto blob = stmt.column_blob(column);
  return std::string(reinterpret_cast<const char*>(blob.data()), blob.size());
}

// Whether a text of the row no longer matches its checksum. A row stored
// before its table kept a checksum has none and is not judged.
bool row_damaged(const db::Statement& stmt, std::string_view table) {
  for (const auto& [checked_table, columns] : kCheckedColumns) {
    if (checked_table != table) continue;
    const int text = column_index(stmt, columns.text);
    const int hash = column_index(stmt, columns.hash);
    if (text < 0 || hash < 0 || sqlite3_column_type(stmt.native(), hash) == SQLITE_NULL) continue;
    // A NULL text with a hash beside it is hashed as empty text, the same way a session load
    // treats a missing checkpoint.
    const std::string stored = sqlite3_column_type(stmt.native(), text) == SQLITE_NULL ? "" : column_bytes(stmt, text);
    if (journal_event_hash(stored) != column_bytes(stmt, hash)) return true;
  }
  if (table == "agent_payloads") {
    const int digest = column_index(stmt, "digest");
    const int mime = column_index(stmt, "mime_type");
    const int bytes = column_index(stmt, "bytes");
    if (digest >= 0 && mime >= 0 && bytes >= 0) {
      // The digest covers the media type together with the bytes, so a change to mime_type alone
      // also marks the row.
      return payload_digest(column_bytes(stmt, mime), column_bytes(stmt, bytes)) != column_bytes(stmt, digest);
    }
  }
  return false;
}

std::expected<nlohmann::json, std::string> table_rows(db::Transaction& tx, std::string_view table,
                                                      std::string_view column, std::string_view session) {
  // SQLite can bind values but not table or column names, so those two are joined into the text
  // while the session is bound.
  const std::string sql = "SELECT * FROM " + std::string(table) + " WHERE " + std::string(column) + "=?1 ORDER BY rowid";
  auto stmt = tx.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  if (auto bound = stmt->bind(1, session); !bound) return std::unexpected(std::move(bound.error().message));
  nlohmann::json rows = nlohmann::json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    if (!*row) break;
    nlohmann::json object = nlohmann::json::object();
    for (int i = 0; i < stmt->column_count(); ++i) object[std::string(stmt->column_name(i))] = column_value(*stmt, i);
    // The key is added only on a mismatch. Its absence can also mean that the row keeps no
    // checksum.
    if (row_damaged(*stmt, table)) object[std::string(export_checksum_mismatch_key)] = true;
    rows.push_back(std::move(object));
  }
  return rows;
}

}  // namespace

std::expected<nlohmann::json, std::string> journal_export_session_rows(db::Transaction& tx, std::string_view session) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [table, column] : kTables) {
    auto rows = table_rows(tx, table, column, session);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A table without rows for the session still gets its member, as an empty array.
    document[std::string(table)] = std::move(*rows);
  }
  return document;
}

}  // namespace morvane::journal
