/*
 * Describes the tool that creates an XLSX workbook; no workbook is written here. Its input schema
 * is assembled from the inside out: cell values and styles go into columns and rows, these into
 * sheets, and the sheets into the top-level arguments. Every builder returns a fresh JSON value,
 * so the pieces share no state.
 */
#include "tools/spreadsheet_tools.hpp"

#include <nlohmann/json.hpp>

#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

namespace {

// The anchors make the whole string count: "#1A2b3C" matches, while "#FFF" and "1A2B3C" do not.
constexpr std::string_view colour_pattern = "^#[0-9A-Fa-f]{6}$";

// Both bounds are inclusive; bounded_text(1, 31) accepts 1 to 31 characters and refuses an empty
// string.
nlohmann::json bounded_text(int min_length, int max_length) {
  return {{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

// Integer bounds on a number that may have a fraction.
nlohmann::json bounded_number(std::int64_t minimum, std::int64_t maximum) {
  return {{"type", "number"}, {"minimum", minimum}, {"maximum", maximum}};
}

nlohmann::json text_choice(std::initializer_list<std::string_view> values) {
  nlohmann::json choices = nlohmann::json::array();
  for (const auto value : values) choices.push_back(value);
  return {{"type", "string"}, {"enum", std::move(choices)}};
}

// Plain JSON has no date or formula type, so those come as an object with a kind and a string
// value, both required. oneOf demands exactly one match; the five branches have different JSON
// types, so no value can fit two of them.
nlohmann::json cell_value_schema() {
  nlohmann::json tagged = object_schema(
      {{"kind", text_choice({"date", "datetime", "formula"})}, {"value", {{"type", "string"}}}}, {"kind", "value"});
  return {{"oneOf", nlohmann::json::array({{{"type", "string"}, {"maxLength", 32767}},
                                           {{"type", "number"}},
                                           {{"type", "boolean"}},
                                           {{"type", "null"}},
                                           std::move(tagged)})}};
}

// Only the header is required. A width may be fractional, such as 12.5, within 5 to 100.
nlohmann::json column_schema() {
  return object_schema({{"header", bounded_text(1, 1024)},
                        {"width", bounded_number(5, 100)},
                        {"numberFormat", bounded_text(1, 128)},
                        {"style", cell_style_schema()}},
                       {"header"});
}

nlohmann::json sheet_schema() {
  // A row takes up to 256 cells, the same bound as the columns array below; change the two
  // together. The schema does not tie a row's length to the number of columns.
  nlohmann::json row = {{"type", "array"}, {"maxItems", 256}, {"items", cell_value_schema()}};
  // At least one column is needed, but rows may be an empty array, which describes a sheet with
  // headers only. Header freezing and the filter are on unless the caller passes false.
  return object_schema({{"name", bounded_text(1, 31)},
                        {"columns",
                         {{"type", "array"}, {"minItems", 1}, {"maxItems", 256}, {"items", column_schema()}}},
                        {"rows", {{"type", "array"}, {"maxItems", 20000}, {"items", std::move(row)}}},
                        {"headerStyle", cell_style_schema()},
                        {"freezeHeader", boolean_property(true)},
                        {"autoFilter", boolean_property(true)}},
                       {"name", "columns", "rows"});
}

}  // namespace

// Used for single columns and for the header row alike. No property is required at either level,
// so an empty object is a valid style and a caller names only what it wants to set.
nlohmann::json cell_style_schema() {
  nlohmann::json font = object_schema({{"name", bounded_text(1, 64)},
                                       {"size", bounded_number(8, 36)},
                                       {"bold", {{"type", "boolean"}}},
                                       {"italic", {{"type", "boolean"}}},
                                       {"color", {{"type", "string"}, {"pattern", colour_pattern}}}});
  return object_schema({{"font", std::move(font)},
                        {"backgroundColor", {{"type", "string"}, {"pattern", colour_pattern}}},
                        {"wrapText", {{"type", "boolean"}}},
                        {"horizontalAlign", text_choice({"left", "center", "right"})},
                        {"verticalAlign", text_choice({"top", "center", "bottom"})}});
}

std::vector<ToolDescriptor> spreadsheet_create_tool_definition() {
  // The filename stays required even when outputPath is given, though outputPath then decides the
  // published destination. A workbook has 1 to 20 sheets.
  nlohmann::json schema = object_schema(
      {{"filename",
        {{"type", "string"},
         {"minLength", 1},
         {"maxLength", 128},
         {"description", "Output basename. The .xlsx extension is appended when omitted; paths are not accepted."}}},
       {"outputPath", typed_property("string",
                                     "Optional managed workspace path, including folders. Overrides filename as the "
                                     "published destination.")},
       {"sheets", {{"type", "array"}, {"minItems", 1}, {"maxItems", 20}, {"items", sheet_schema()}}}},
      {"filename", "sheets"});
  // The braces build a vector with this one descriptor, the same return shape as the larger tool
  // families.
  return {write_tool_definition(
      "internal.spreadsheet.create",
      "Create a styled XLSX workbook locally without Microsoft Excel. Supports multiple sheets, typed values, "
      "explicit safe formulas, dates, number formats, filters, and frozen headers.",
      std::move(schema))};
}

}  // namespace morvane::tools
