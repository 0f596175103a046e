/*
 * Reads result columns strictly: each reader compares the value's SQLite type with the one it
 * wants before fetching it, and a mismatch becomes an error giving the type, index and column
 * name. The optional readers differ only in turning NULL into an empty optional.
 */
#include "db/typed_columns.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace morvane::db {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_BLOB: return "Blob";
    case SQLITE_NULL: return "Null";
    // SQLITE_TEXT, the one type code not listed above, lands here.
    default: return "Text";
  }
}

std::string type_error(const Statement& row, int type, int column) {
  return fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), column,
                     row.column_name(column));
}

}  // namespace

std::expected<std::string, std::string> text_column(const Statement& row, int column) {
  // Taken before the value is read, since SQLite leaves the type undefined after a conversion.
  const int type = sqlite3_column_type(row.native(), column);
  if (type != SQLITE_TEXT) return std::unexpected(type_error(row, type, column));
  return row.column_text(column);
}

std::expected<std::optional<std::string>, std::string> optional_text_column(const Statement& row, int column) {
  const int type = sqlite3_column_type(row.native(), column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) return std::unexpected(type_error(row, type, column));
  return row.column_text(column);
}

std::expected<std::int64_t, std::string> int64_column(const Statement& row, int column) {
  const int type = sqlite3_column_type(row.native(), column);
  // The text '42' in column 0 fails here with "Invalid column type Text at index: 0" instead of
  // being read as 42.
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(row, type, column));
  return row.column_int64(column);
}

std::expected<std::optional<std::int64_t>, std::string> optional_int64_column(const Statement& row, int column) {
  const int type = sqlite3_column_type(row.native(), column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(row, type, column));
  return row.column_int64(column);
}

}  // namespace morvane::db
