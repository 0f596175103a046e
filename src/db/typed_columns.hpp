#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "db/connection.hpp"

namespace morvane::db {

// Typed reads of one column of a result row. A column of another SQLite
// type (NULL included, for the required form) fails with
// "Invalid column type {} at index: {}, name: {}".
std::expected<std::string, std::string> text_column(const Statement& row, int column);
std::expected<std::optional<std::string>, std::string> optional_text_column(const Statement& row, int column);
// Integers only: a real or a numeric text is a type error too, never converted.
std::expected<std::int64_t, std::string> int64_column(const Statement& row, int column);
std::expected<std::optional<std::int64_t>, std::string> optional_int64_column(const Statement& row, int column);

// Reads the columns of one row by position with the readers above, keeping
// the first failure; values read after it are defaults that nobody sees.
class RowColumns {
 public:
  explicit RowColumns(const Statement& row) : row_(row) {}

  std::string text(int column) { return take(text_column(row_, column)); }
  std::optional<std::string> optional_text(int column) { return take(optional_text_column(row_, column)); }
  std::int64_t int64(int column) { return take(int64_column(row_, column)); }
  std::optional<std::int64_t> optional_int64(int column) { return take(optional_int64_column(row_, column)); }
  // A value the caller could not convert.
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  bool failed() const { return failure_.has_value(); }

  template <class T>
  std::expected<T, std::string> finish(T record) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return record;
  }

 private:
  template <class T>
  T take(std::expected<T, std::string> value) {
    if (value) return std::move(*value);
    fail(std::move(value.error()));
    return T{};
  }

  const Statement& row_;
  std::optional<std::string> failure_;
};

}  // namespace morvane::db
