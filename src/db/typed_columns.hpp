#pragma once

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

}  // namespace morvane::db
