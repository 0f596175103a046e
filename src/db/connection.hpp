#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::db {

// One prepared statement. Parameters are numbered from 1, columns from 0.
// Finalized when destroyed.
class Statement {
 public:
  Statement() noexcept = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, SqliteError> bind_null(int index);
  std::expected<void, SqliteError> bind(int index, std::int64_t value);
  std::expected<void, SqliteError> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  std::expected<void, SqliteError> bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  std::expected<void, SqliteError> bind(int index, double value);
  std::expected<void, SqliteError> bind(int index, std::string_view text);
  std::expected<void, SqliteError> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  std::expected<void, SqliteError> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  std::expected<void, SqliteError> bind_blob(int index, std::span<const std::byte> bytes);
  template <class T>
  std::expected<void, SqliteError> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // Binds the values to parameters 1, 2, ... in order.
  template <class... Args>
  std::expected<void, SqliteError> bind_all(const Args&... values) {
    std::expected<void, SqliteError> result;
    int index = 0;
    ((result = result ? bind(++index, values) : result), ...);
    return result;
  }

  // true when a row is available, false when the statement is done.
  std::expected<bool, SqliteError> step();
  // A row that must be there: "Query returned no rows" otherwise.
  std::expected<void, SqliteError> step_row();
  // Steps to the end, discarding rows (for statements that change data).
  std::expected<void, SqliteError> run();
  // Ready to step again with the same bindings.
  void reset() noexcept;
  void clear_bindings() noexcept;

  int column_count() const noexcept;
  bool column_is_null(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const noexcept;
  std::vector<std::byte> column_blob(int column) const;
  std::string_view column_name(int column) const noexcept;

  sqlite3_stmt* native() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  SqliteError last_error(int code) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection, closed when destroyed. Used by one thread at a time.
class Connection {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
  static constexpr int kDefaultOpenFlags = 0x8046;

  static std::expected<Connection, SqliteError> open(const std::filesystem::path& path,
                                                     int flags = kDefaultOpenFlags);

  Connection() noexcept = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  // Runs one or more statements that return nothing of interest.
  std::expected<void, SqliteError> execute(std::string_view sql);
  // The first column of the first row of a query; "Query returned no rows" without one.
  std::expected<std::int64_t, SqliteError> query_int64(std::string_view sql);
  std::expected<std::string, SqliteError> query_text(std::string_view sql);

  bool in_transaction() const noexcept;
  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  explicit operator bool() const noexcept { return db_ != nullptr; }
  sqlite3* native() const noexcept { return db_; }

  // The failure SQLite reports for `code` on this connection.
  SqliteError error_for(int code) const;

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The open transaction handed to a storage operation's closure. The kernel
// begins and ends it; the closure only runs statements inside it.
class Transaction {
 public:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}

  std::expected<Statement, SqliteError> prepare(std::string_view sql) { return connection_->prepare(sql); }
  std::expected<void, SqliteError> execute(std::string_view sql) { return connection_->execute(sql); }
  std::expected<std::int64_t, SqliteError> query_int64(std::string_view sql) { return connection_->query_int64(sql); }
  std::expected<std::string, SqliteError> query_text(std::string_view sql) { return connection_->query_text(sql); }
  std::int64_t changes() const noexcept { return connection_->changes(); }
  std::int64_t last_insert_rowid() const noexcept { return connection_->last_insert_rowid(); }
  Connection& connection() noexcept { return *connection_; }

 private:
  Connection* connection_;
};

}  // namespace morvane::db
