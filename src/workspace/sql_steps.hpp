#pragma once

// Small steps shared by the storage operations of the workspace and chat
// areas, on the transaction's own statement helpers: SQLite failures become
// their binding's text, the form storage operations report.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace morvane::storage_steps {

template <class T>
std::expected<T, std::string> sql(std::expected<T, db::SqliteError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

inline std::expected<void, std::string> sql(std::expected<void, db::SqliteError> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  return {};
}

// A statement with its values bound to ?1, ?2, ... in order.
template <class... Args>
std::expected<db::Statement, std::string> bound(db::Transaction& tx, std::string_view text, const Args&... values) {
  return tx.bound(text, values...);
}

// Runs a statement that changes rows; the number of rows it changed.
template <class... Args>
std::expected<std::int64_t, std::string> run(db::Transaction& tx, std::string_view text, const Args&... values) {
  if (auto done = tx.run(text, values...); !done) return std::unexpected(std::move(done.error()));
  return tx.changes();
}

// Steps a statement, calling `read` on every row; stops at its first error.
template <class Read>
std::expected<void, std::string> each_row(db::Statement& statement, Read&& read) {
  while (true) {
    auto row = sql(statement.step());
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if constexpr (std::is_void_v<decltype(read(statement))>) {
      read(statement);
    } else if (auto done = read(statement); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
}

// The statement standing on its first row, or nothing when it has none.
template <class... Args>
std::expected<std::optional<db::Statement>, std::string> first_row(db::Transaction& tx, std::string_view text,
                                                                   const Args&... values) {
  auto statement = bound(tx, text, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = sql(statement->step());
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return std::move(*statement);
}

// Every row of a statement made into a value by `read`.
template <class Read>
auto collect(std::expected<db::Statement, std::string> statement, Read&& read)
    -> std::expected<std::vector<std::decay_t<decltype(read(*statement))>>, std::string> {
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::decay_t<decltype(read(*statement))>> out;
  auto done = each_row(*statement, [&](const db::Statement& row) { out.push_back(read(row)); });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace morvane::storage_steps
