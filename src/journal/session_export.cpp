#include "journal/session_export.hpp"

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <utility>

#include "db/connection.hpp"
#include "utils/base64.hpp"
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
  switch (sqlite3_column_type(stmt.native(), column)) {
    case SQLITE_INTEGER:
      return stmt.column_int64(column);
    case SQLITE_FLOAT: {
      const double value = stmt.column_double(column);
      return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
    }
    case SQLITE_TEXT:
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

std::expected<nlohmann::json, std::string> table_rows(db::Transaction& tx, std::string_view table,
                                                      std::string_view column, std::string_view session) {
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
    document[std::string(table)] = std::move(*rows);
  }
  return document;
}

}  // namespace morvane::journal
