/*
 * Reads a text column of a database row as JSON, recording a parse failure on the row's column
 * reader instead of returning it.
 */
#include "triggers/detail/json_column.hpp"

#include <fmt/format.h>

#include "utils/json/text_reader.hpp"

namespace morvane::triggers::detail {
namespace {

nlohmann::json parse_stored_json(db::RowColumns& columns, int column, const std::string& text) {
  auto parsed = json::parse_json_text(text);
  if (parsed) return std::move(*parsed);
  columns.fail(fmt::format("Conversion error from type Text at index: {}, {}", column, parsed.error()));
  // A filler beside the recorded failure, not a stored value.
  return nullptr;
}

}  // namespace

nlohmann::json json_column(db::RowColumns& columns, int column) {
  const std::string text = columns.text(column);
  if (columns.failed()) return nullptr;
  return parse_stored_json(columns, column, text);
}

std::optional<nlohmann::json> optional_json_column(db::RowColumns& columns, int column) {
  auto text = columns.optional_text(column);
  // SQL NULL gives no value, while the stored text "null" gives a value holding JSON null.
  if (!text || columns.failed()) return std::nullopt;
  return parse_stored_json(columns, column, *text);
}

}  // namespace morvane::triggers::detail
