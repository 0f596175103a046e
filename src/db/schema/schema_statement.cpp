/*
 * Owns one SQLite prepared statement and turns its failures into error text. A caller prepares it,
 * binds parameters by index from 1, then either calls step for each row or lets run go to the end.
 * The column readers count from 0 and look at the row the latest step gave.
 */
#include "db/schema/schema_statement.hpp"

namespace morvane::db::schema {

std::string sqlite_error_text(sqlite3* db) {
  const char* message = sqlite3_errmsg(db);
  // Copied at once, because SQLite owns the message and a later call on the connection may
  // overwrite it.
  return message == nullptr ? std::string("unknown SQLite error") : std::string(message);
}

std::expected<SchemaStatement, std::string> SchemaStatement::prepare(sqlite3* db,
                                                                     std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error_text(db));
  }
  return SchemaStatement(db, stmt);
}

SchemaStatement::SchemaStatement(SchemaStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
  // Finalizing a null handle does nothing, so only the new owner's destructor ends the statement.
  other.stmt_ = nullptr;
}

SchemaStatement::~SchemaStatement() { sqlite3_finalize(stmt_); }

void SchemaStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the view may die before step.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void SchemaStatement::bind_int(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

void SchemaStatement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

std::expected<bool, std::string> SchemaStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(sqlite_error_text(db_));
}

std::expected<void, std::string> SchemaStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      return {};
    }
  }
}

std::int64_t SchemaStatement::column_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

bool SchemaStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

std::optional<std::int64_t> SchemaStatement::column_optional_int(int index) const {
  // Tested first because SQLite reads NULL as the integer 0.
  if (column_is_null(index)) {
    return std::nullopt;
  }
  return column_int(index);
}

std::string SchemaStatement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked after the text, since fetching that may convert the value and change its byte count; the
  // count also keeps embedded NULs.
  const int size = sqlite3_column_bytes(stmt_, index);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

}  // namespace morvane::db::schema
