#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::db::schema {

// A prepared statement on the schema connection; failures come back as the
// connection's own error text.
class SchemaStatement {
public:
  static std::expected<SchemaStatement, std::string> prepare(sqlite3* db, std::string_view sql);

  SchemaStatement(SchemaStatement&& other) noexcept;
  SchemaStatement& operator=(SchemaStatement&&) = delete;
  SchemaStatement(const SchemaStatement&) = delete;
  ~SchemaStatement();

  void bind_text(int index, std::string_view text);
  void bind_int(int index, std::int64_t value);
  void bind_blob(int index, std::string_view bytes);

  // True for a row, false when done.
  std::expected<bool, std::string> step();
  // Runs to completion, expecting no rows to matter.
  std::expected<void, std::string> run();

  std::int64_t column_int(int index) const;
  bool column_is_null(int index) const;
  std::optional<std::int64_t> column_optional_int(int index) const;
  std::string column_text(int index) const;

private:
  SchemaStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The error text of the last failure on the connection.
std::string sqlite_error_text(sqlite3* db);

// What the binding says when a single-row read finds nothing.
inline constexpr std::string_view kNoRowsText = "Query returned no rows";

}  // namespace morvane::db::schema
