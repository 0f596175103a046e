#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/typed_columns.hpp"

namespace morvane::triggers::detail {

// The JSON value stored as text in `column`; text that does not parse fails
// the row with a conversion error carrying the parser's message.
nlohmann::json json_column(db::RowColumns& columns, int column);
std::optional<nlohmann::json> optional_json_column(db::RowColumns& columns, int column);

}  // namespace morvane::triggers::detail
