#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

}  // namespace morvane::db
