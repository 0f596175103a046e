#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sqlite_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::db {

// Memory statistics off, once per process and before any other SQLite use:
// with them on, every allocation of every connection takes one global mutex.
// Connection::open calls it; calling it again does nothing.
void configure_sqlite_process() noexcept;

// A text SQLite reads where it lies instead of copying it, for values of
// megabytes: it must live on unchanged until the statement is reset or
// handed back (Transaction::run does so before it returns).
struct TextInPlace {
  const std::string& text;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
// A statement of its own is finalized when destroyed; one leased from its
// connection's cache is reset, its bindings cleared and handed back.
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
  std::expected<void, SqliteError> bind(int index, TextInPlace text);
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
  bool column_is_text(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  std::string column_text(int column) const;
  // The column's text where SQLite holds it, until the next step or reset.
  std::string_view column_text_view(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::optional<std::int64_t> column_optional_int64(int column) const noexcept;
  std::vector<std::byte> column_blob(int column) const;
  std::string_view column_name(int column) const noexcept;

  sqlite3_stmt* native() const noexcept { return stmt_; }

 private:
  friend class Connection;
  friend class StatementCache;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lease = nullptr) noexcept : db_(db), stmt_(stmt), lease_(lease) {}
  SqliteError last_error(int code) const;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The cache entry's in-use mark while leased; null for a statement of its own.
  bool* lease_ = nullptr;
};

class StatementCache;

// The safety levels of PRAGMA synchronous a connection's commits take.
enum class Synchronous { Normal = 1, Full = 2 };

// One SQLite connection, closed when destroyed. Used by one thread at a time.
class Connection {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
  static constexpr int kDefaultOpenFlags = 0x8046;

  static std::expected<Connection, SqliteError> open(const std::filesystem::path& path,
                                                     int flags = kDefaultOpenFlags);

  Connection() noexcept;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement of its own, finalized after use (schema work, one-off texts).
  std::expected<Statement, SqliteError> prepare(std::string_view sql);
  // A statement from this connection's cache, keyed by its text and prepared
  // once (persistent); a text already leased gets a statement of its own.
  std::expected<Statement, SqliteError> cached(std::string_view sql);
  // Runs one or more statements that return nothing of interest.
  std::expected<void, SqliteError> execute(std::string_view sql);
  // Runs one cached statement to its end (BEGIN, COMMIT and the like).
  std::expected<void, SqliteError> run_cached(std::string_view sql);
  // The first column of the first row of a query; "Query returned no rows" without one.
  std::expected<std::int64_t, SqliteError> query_int64(std::string_view sql);
  std::expected<std::string, SqliteError> query_text(std::string_view sql);
  // Statements held by the cache (for tests and diagnostics).
  std::size_t cached_statements() const noexcept;
  // Sets the safety level of the transactions that follow; only outside a
  // transaction. SQLite prepares a PRAGMA again at each run, so the statement
  // runs only when the level differs from the one last set here.
  std::expected<void, SqliteError> set_synchronous(Synchronous level);

  bool in_transaction() const noexcept;
  std::int64_t changes() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  explicit operator bool() const noexcept { return db_ != nullptr; }
  sqlite3* native() const noexcept { return db_; }

  // The failure SQLite reports for `code` on this connection.
  SqliteError error_for(int code) const;

 private:
  explicit Connection(sqlite3* db) noexcept;
  void close() noexcept;
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  // The level last set through set_synchronous; none when unknown.
  std::optional<Synchronous> synchronous_;
};

namespace detail {

// What a row reader yields, with or without its own error text.
template <class R>
struct row_result {
  using type = R;
  static std::expected<R, std::string> wrap(R value) { return value; }
};
template <class R>
struct row_result<std::expected<R, std::string>> {
  using type = R;
  static std::expected<R, std::string> wrap(std::expected<R, std::string> value) { return value; }
};
template <class Read>
using row_value_t = typename row_result<std::invoke_result_t<Read&, const Statement&>>::type;

}  // namespace detail

// The open transaction handed to a storage operation's closure. The kernel
// begins and ends it; the closure only runs statements inside it, taken from
// the connection's statement cache. The helpers bind `values` to ?1, ?2, ...
// and fail with SQLite's own message; a row reader takes the statement and
// returns the row's value, or std::expected<value, std::string>.
class Transaction {
 public:
  explicit Transaction(Connection& connection) noexcept : connection_(&connection) {}

  std::expected<Statement, SqliteError> prepare(std::string_view sql) { return connection_->cached(sql); }
  std::expected<void, SqliteError> execute(std::string_view sql) { return connection_->execute(sql); }
  std::expected<std::int64_t, SqliteError> query_int64(std::string_view sql) { return connection_->query_int64(sql); }
  std::expected<std::string, SqliteError> query_text(std::string_view sql) { return connection_->query_text(sql); }
  std::int64_t changes() const noexcept { return connection_->changes(); }
  std::int64_t last_insert_rowid() const noexcept { return connection_->last_insert_rowid(); }
  Connection& connection() noexcept { return *connection_; }

  // A statement with the values bound, ready to step.
  template <class... Args>
  std::expected<Statement, std::string> bound(std::string_view sql, const Args&... values) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error().message));
    if (auto done = statement->bind_all(values...); !done) return std::unexpected(std::move(done.error().message));
    return std::move(*statement);
  }

  // Runs one statement that changes data.
  template <class... Args>
  std::expected<void, std::string> run(std::string_view sql, const Args&... values) {
    auto statement = bound(sql, values...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto done = statement->run(); !done) return std::unexpected(std::move(done.error().message));
    return {};
  }

  // The first row, or nothing when there is none.
  template <class Read, class... Args>
  std::expected<std::optional<detail::row_value_t<Read>>, std::string> query_optional(std::string_view sql, Read&& read,
                                                                                     const Args&... values) {
    using R = detail::row_value_t<Read>;
    auto statement = bound(sql, values...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    if (!*row) return std::optional<R>();
    auto value = read_row(read, *statement);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<R>(std::move(*value));
  }

  // The first row, which must be there: "Query returned no rows" otherwise.
  template <class Read, class... Args>
  std::expected<detail::row_value_t<Read>, std::string> query_one(std::string_view sql, Read&& read,
                                                                  const Args&... values) {
    auto row = query_optional(sql, std::forward<Read>(read), values...);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(std::string(kNoRowsMessage));
    return std::move(**row);
  }

  // Every row, in the order the statement gives them.
  template <class Read, class... Args>
  std::expected<std::vector<detail::row_value_t<Read>>, std::string> query_rows(std::string_view sql, Read&& read,
                                                                               const Args&... values) {
    using R = detail::row_value_t<Read>;
    auto statement = bound(sql, values...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    std::vector<R> rows;
    for (;;) {
      auto row = statement->step();
      if (!row) return std::unexpected(std::move(row.error().message));
      if (!*row) return rows;
      auto value = read_row(read, *statement);
      if (!value) return std::unexpected(std::move(value.error()));
      rows.push_back(std::move(*value));
    }
  }

 private:
  template <class Read>
  static std::expected<detail::row_value_t<Read>, std::string> read_row(Read& read, const Statement& row) {
    return detail::row_result<std::invoke_result_t<Read&, const Statement&>>::wrap(read(row));
  }

  Connection* connection_;
};

}  // namespace morvane::db
