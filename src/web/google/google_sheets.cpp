/*
 * Describes three spreadsheet tools and carries out their calls. Reading turns a sheet name, start
 * row, row limit and column letters into one A1 range, fetches it and wraps the rows with paging
 * facts, so a caller can go on from nextStartRow. Writing takes a ready A1 range and sends the
 * values in a PUT. The defaults are written both in the schemas and in the functions, so a change
 * to one needs the same change in the other.
 */
#include "web/google/google_sheets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tools/builtin_definitions.hpp"
#include "utils/saturating.hpp"
#include "utils/text.hpp"
#include "web/google/google_request.hpp"

namespace morvane::web {
namespace {

// Equal to the "maximum" in the get_sheet_values schema. It is applied again in
// google_sheets_get_values, which does not rely on its caller having checked the schema.
constexpr std::uint64_t kMaxRowLimit = 200;

// Both parts are encoded on their own, so a "/" in a sheet name cannot split the range into two
// path segments.
std::string values_path(std::string_view spreadsheet_id, std::string_view range) {
  return fmt::format("/v4/spreadsheets/{}/values/{}", percent_encode_path_segment(spreadsheet_id),
                     percent_encode_path_segment(range));
}

// A1 notation puts a sheet name in single quotes and doubles a quote inside it: "Bob's" becomes
// "'Bob''s'". Without the quotes, a name with blanks or "!" could be misread.
std::string quoted_sheet_name(std::string_view name) {
  std::string out = "'";
  for (const char c : trim_unicode_whitespace(name)) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

tools::ToolDescriptor get_spreadsheet_tool_definition() {
  return tools::read_only_tool_definition(
      "internal.google_drive.get_spreadsheet",
      "Fetch Google Sheets spreadsheet metadata, including title and sheet tabs.",
      tools::object_schema({{"spreadsheetId", tools::typed_property("string")}}, {"spreadsheetId"}));
}

// Only the spreadsheet and the sheet name are required. The other defaults describe the first
// block, A1:Z50.
tools::ToolDescriptor get_sheet_values_tool_definition() {
  const nlohmann::json properties = {
      {"spreadsheetId", {{"type", "string"}}},
      {"sheetName", {{"type", "string"}, {"description", "Sheet tab name, for example Email Todos."}}},
      {"startRow", {{"type", "integer"}, {"minimum", 1}, {"default", 1}}},
      {"rowLimit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 200}, {"default", 50}}},
      {"startColumn", {{"type", "string"}, {"default", "A"}}},
      {"endColumn", {{"type", "string"}, {"default", "Z"}}},
  };
  return tools::read_only_tool_definition(
      "internal.google_drive.get_sheet_values",
      "Fetch a bounded chunk of Google Sheets rows. Use nextStartRow to page through larger sheets.",
      tools::object_schema(properties, {"spreadsheetId", "sheetName"}));
}

// The empty schema for the inner items accepts a cell of any JSON type. valueInputOption has no
// default here; google_sheets_update_values falls back to USER_ENTERED.
tools::ToolDescriptor update_sheet_values_tool_definition() {
  const nlohmann::json properties = {
      {"spreadsheetId", {{"type", "string"}}},
      {"range", {{"type", "string"}, {"description", "A1 notation, for example Sheet1!A1:D20."}}},
      {"values",
       {{"type", "array"},
        {"description", "Two-dimensional array of cell values."},
        {"items", {{"type", "array"}, {"items", nlohmann::json::object()}}}}},
      {"valueInputOption", {{"type", "string"}, {"enum", {"RAW", "USER_ENTERED"}}}},
  };
  return tools::write_tool_definition("internal.google_drive.update_sheet_values",
                                      "Write values into a Google Sheets range using A1 notation.",
                                      tools::object_schema(properties, {"spreadsheetId", "range", "values"}));
}

// Accepts letters alone, so "A1", "$A" and a blank string fail. The error quotes the text as it
// was given, before trimming and upper-casing.
std::expected<std::string, std::string> parse_sheet_column(std::string_view text) {
  const std::string letters = [&] {
    std::string out(trim_unicode_whitespace(text));
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }();
  if (letters.empty() || !std::ranges::all_of(letters, [](char c) { return c >= 'A' && c <= 'Z'; }))
    return std::unexpected(fmt::format(fmt::runtime(kInvalidSheetColumn), text));
  return letters;
}

// The field list keeps the reply to the id, the title and the properties of the tabs, leaving out
// cell data.
std::expected<nlohmann::json, std::string> google_sheets_get_spreadsheet(std::string_view access_token,
                                                                         std::string_view spreadsheet_id) {
  return google_api_get(access_token, endpoints::OutsideService::GoogleSheets,
                        "/v4/spreadsheets/" + percent_encode_path_segment(spreadsheet_id),
                        {{"fields", "spreadsheetId,properties.title,sheets.properties"}});
}

std::expected<nlohmann::json, std::string> google_sheets_get_values(
    std::string_view access_token, std::string_view spreadsheet_id, const std::string& sheet_name,
    std::optional<std::uint64_t> start_row_given, std::optional<std::uint64_t> row_limit_given,
    std::optional<std::string> start_column_given, std::optional<std::string> end_column_given) {
  // Sheet rows count from 1, so a given 0 is raised to 1. The limit gets the same floor, which
  // also keeps row_limit - 1 below from wrapping.
  const std::uint64_t start_row = std::max<std::uint64_t>(start_row_given.value_or(1), 1);
  const std::uint64_t requested_limit = std::max<std::uint64_t>(row_limit_given.value_or(50), 1);
  // The asked-for limit is kept apart for the reply: a request for 500 reports requestedRowLimit
  // 500 and rowLimit 200.
  const std::uint64_t row_limit = std::min(requested_limit, kMaxRowLimit);
  auto start_column = parse_sheet_column(start_column_given.value_or("A"));
  if (!start_column) return std::unexpected(std::move(start_column.error()));
  auto end_column = parse_sheet_column(end_column_given.value_or("Z"));
  if (!end_column) return std::unexpected(std::move(end_column.error()));
  // The end row is inclusive, hence the - 1: start 51 with limit 50 ends at row 100. The sum
  // saturates, so a huge start row cannot wrap round to a small end row.
  const std::uint64_t end_row = saturating_add(start_row, row_limit - 1);
  const std::string range =
      fmt::format("{}!{}{}:{}{}", quoted_sheet_name(sheet_name), *start_column, start_row, *end_column, end_row);

  auto reply = google_api_get(access_token, endpoints::OutsideService::GoogleSheets,
                              values_path(spreadsheet_id, range),
                              {{"majorDimension", "ROWS"}, {"valueRenderOption", "FORMATTED_VALUE"}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  const bool has_values = reply->is_object() && reply->contains("values");
  // A reply without "values" counts as zero rows and is reported with an empty array, not as an
  // error.
  const std::uint64_t returned = has_values && (*reply)["values"].is_array() ? (*reply)["values"].size() : 0;
  // A full block is the only sign that more may follow: 50 rows out of 50 from row 1 set
  // nextStartRow to 51, even if that next block proves empty. A shorter block ends the paging with
  // a null nextStartRow.
  const bool has_more = returned == row_limit;
  return nlohmann::json{
      {"range", range},
      {"sheetName", sheet_name},
      {"startRow", start_row},
      {"rowLimit", row_limit},
      {"requestedRowLimit", requested_limit},
      {"returnedRows", returned},
      {"hasMore", has_more},
      {"nextStartRow", has_more ? nlohmann::json(saturating_add(start_row, row_limit)) : nlohmann::json()},
      {"majorDimension", reply->is_object() ? reply->value("majorDimension", nlohmann::json()) : nlohmann::json()},
      {"values", has_values ? (*reply)["values"] : nlohmann::json::array()},
  };
}

std::expected<nlohmann::json, std::string> google_sheets_update_values(std::string_view access_token,
                                                                       std::string_view spreadsheet_id,
                                                                       const std::string& range, nlohmann::json values,
                                                                       std::optional<std::string> value_input_option) {
  // Checked before the request is built, so a wrong type costs no call. Only the outer array is
  // tested; the rows inside it are not.
  if (!values.is_array()) return std::unexpected(std::string(kSheetValuesNotArray));
  auto request = google_request(
      "PUT",
      google_url(endpoints::OutsideService::GoogleSheets, values_path(spreadsheet_id, range),
                 {{"valueInputOption", value_input_option.value_or("USER_ENTERED")}}),
      access_token);
  // google_request sets just the Authorization header, so the body's type has to be added here.
  request.headers.push_back({"Content-Type", "application/json"});
  // The range goes into the body as well as the path, both times from the same string so that they
  // agree.
  request.body = nlohmann::json{{"range", range}, {"majorDimension", "ROWS"}, {"values", std::move(values)}}.dump();
  return google_json_request(std::move(request), access_token);
}

}  // namespace morvane::web
