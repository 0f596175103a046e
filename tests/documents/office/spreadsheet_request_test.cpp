/*
 * Feeds JSON requests for a workbook through reading and validation and compares the outcome with
 * an exact refusal or with the file name the workbook will get. The helpers build requests that
 * are valid unless a test changes one thing, so a refusal can be put down to that one change.
 * check joins the two stages: a request that cannot be read never reaches validation, and both
 * stages report through the same error string. Styles are tested apart, by calling
 * validate_cell_style with a label that opens the explanation in its message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/office/spreadsheet_request.hpp"

namespace morvane::documents::spreadsheet_request_test {
namespace {

using nlohmann::json;

// A row holds one cell however many columns are declared, which keeps the limit tests small. The
// cell count still comes out as columns times rows, so 10 columns and 12,499 rows weigh as a full
// matrix.
json sheet_of(const std::string& name, std::size_t columns, std::size_t rows, json cell = 1) {
  json sheet = {{"name", name}, {"columns", json::array()}, {"rows", json::array()}};
  for (std::size_t c = 0; c < columns; ++c) sheet["columns"].push_back({{"header", "H" + std::to_string(c)}});
  for (std::size_t r = 0; r < rows; ++r) sheet["rows"].push_back(json::array({cell}));
  return sheet;
}

// The default file name has no extension, so accepted requests that leave it alone come back as
// budget.xlsx.
json request_of(json sheets, const std::string& filename = "budget") {
  return {{"filename", filename}, {"sheets", std::move(sheets)}};
}

// One sheet "S" with a column "Amount" and one row holding `cell`.
json with_cell(json cell) { return request_of(json::array({sheet_of("S", 1, 1, std::move(cell))})); }

// Returns the final file name on success. On failure the error may come from either stage, and its
// prefix before the colon tells which rule was broken.
std::expected<std::string, std::string> check(const json& arguments) {
  auto request = read_workbook_request(arguments);
  if (!request) return std::unexpected(request.error());
  return validate_workbook_request(*request);
}

// Messages are compared in full, since they carry the worksheet, row and column that the caller
// has to correct. Rows are counted as in the sheet, with the header as row 1, so the first data
// cell is reported at row 2.
TEST(SpreadsheetRequest, RefusalsNameTheirCause) {
  json author = with_cell(1);
  author["author"] = "x";
  // Limits are probed just past their edge. A name of 124 letters becomes 129 characters with
  // .xlsx, one over 128. The last case counts header rows too: 10 x 12,500 plus 10 x 12,501 is
  // 250,010 cells, ten over the limit. Reserved device names are matched without regard to case
  // and on the part before the first dot, so LPT9.backup.xlsx is refused as well.
  const std::vector<std::pair<json, std::string>> cases = {
      {with_cell({{"kind", "formula"}, {"value", R"(=HYPERLINK("http://x","y"))"}}),
       "unsafe_formula: function 'HYPERLINK' is not in the reporting formula allowlist at worksheet 'S' row 2, "
       "column 1"},
      {with_cell({{"kind", "formula"}, {"value", "=A1;B1"}}),
       "unsafe_formula: external references, URLs, DDE tokens, structured references, and locale separators are not "
       "allowed at worksheet 'S' row 2, column 1"},
      {with_cell({{"kind", "formula"}, {"value", "=Table1[Amount]"}}),
       "unsafe_formula: external references, URLs, DDE tokens, structured references, and locale separators are not "
       "allowed at worksheet 'S' row 2, column 1"},
      {with_cell({{"kind", "formula"}, {"value", "=_xlfn.XLOOKUP(1,A:A,B:B)"}}),
       "unsafe_formula: function '_XLFN.XLOOKUP' is not in the reporting formula allowlist at worksheet 'S' row 2, "
       "column 1"},
      {with_cell({{"kind", "formula"}, {"value", "=IF(A1=\"x"}}),
       "invalid_formula: unterminated string literal at worksheet 'S' row 2, column 1"},
      {with_cell({{"kind", "formula"}, {"value", "="}}),
       "invalid_formula: formulas must begin with '=' and contain an expression at worksheet 'S' row 2, column 1"},
      {request_of(json::array({sheet_of("S", 1, 1)}), "con"), "invalid_filename: filename uses a reserved device name"},
      {request_of(json::array({sheet_of("S", 1, 1)}), "LPT9.backup.xlsx"),
       "invalid_filename: filename uses a reserved device name"},
      {request_of(json::array({sheet_of("S", 1, 1)}), "report.csv"),
       "invalid_filename: output must use the .xlsx extension or omit an extension"},
      {request_of(json::array({sheet_of("S", 1, 1)}), "a/b"), "invalid_filename: filename must be a safe basename"},
      {request_of(json::array({sheet_of("S", 1, 1)}), std::string(124, 'a')),
       "invalid_filename: filename must not exceed 128 characters"},
      {with_cell({{"kind", "Date"}, {"value", "2024-01-05"}}),
       "invalid_tagged_cell: kind must be date, datetime, or formula at worksheet 'S' row 2, column 1"},
      {with_cell({{"kind", "date"}, {"value", "2023-02-29"}}),
       "invalid_date: expected YYYY-MM-DD at worksheet 'S' row 2, column 1"},
      {with_cell({{"kind", "datetime"}, {"value", "2024-01-05T10:00"}}),
       "invalid_datetime: expected YYYY-MM-DDTHH:mm:ss at worksheet 'S' row 2, column 1"},
      {with_cell(json::array({1})), "invalid_cell_value: nested arrays are not supported at worksheet 'S' row 2, column 1"},
      {with_cell(std::string(32768, 'x')),
       "string_limit_exceeded: cell strings must not exceed 32767 characters at worksheet 'S' row 2, column 1"},
      {request_of(json::array({sheet_of("S", 1, 20001)})),
       "row_limit_exceeded: worksheet 'S' exceeds 20000 data rows"},
      {request_of(json::array({sheet_of("S", 257, 0)})), "column_limit_exceeded: worksheet 'S' requires 1 to 256 columns"},
      {request_of(json::array({sheet_of("Data", 1, 0), sheet_of("data", 1, 0)})),
       "duplicate_sheet_name: worksheet names must be unique ignoring case ('data')"},
      {request_of(json::array({sheet_of("'S", 1, 0)})), "invalid_sheet_name: ''S' is not a valid Excel worksheet name"},
      {request_of(json::array()), "sheet_limit_exceeded: workbooks require 1 to 20 worksheets"},
      {request_of(json::array({sheet_of("S", 10, 12499), sheet_of("T", 10, 12500)})),
       "cell_limit_exceeded: workbook exceeds 250000 matrix cells"},
  };
  for (const auto& [arguments, refusal] : cases) {
    const auto checked = check(arguments);
    ASSERT_FALSE(checked) << refusal;
    EXPECT_EQ(checked.error(), refusal);
  }
  // A number where a row array belongs breaks the shape of the request, so it is refused under the
  // general prefix and not as a bad cell.
  json not_a_row = with_cell(1);
  not_a_row["sheets"][0]["rows"].push_back(7);
  // Just the prefix is fixed here; the rest of the text is left free to change.
  for (const json& arguments : {author, not_a_row}) {
    const auto refused = check(arguments);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid_spreadsheet_request: ")) << refused.error();
  }
  // An unknown key must at least be named in the message, or the caller could not tell which one
  // to remove.
  EXPECT_NE(check(author).error().find("author"), std::string::npos) << check(author).error();
  // Extra keys inside a tagged cell are refused too, but under the cell's own prefix, even though
  // kind and value are both good.
  const auto tagged = check(with_cell({{"kind", "date"}, {"value", "2024-01-05"}, {"extra", 1}}));
  ASSERT_FALSE(tagged);
  EXPECT_TRUE(tagged.error().starts_with("invalid_tagged_cell: ")) << tagged.error();
}

TEST(SpreadsheetRequest, AcceptedRequestsAndTheirNames) {
  // These sit on the accepted side of the same edges. 123 letters plus .xlsx make exactly 128
  // characters, and two sheets of 10 x 12,500 cells with their headers make exactly 250,000. Outer
  // blanks are trimmed, an upper-case extension is kept as written, and COM0 is not a reserved
  // name. The formula shows that a semicolon and brackets inside a string literal are text, that a
  // blank may stand before the parenthesis, and that another sheet of the workbook may be
  // referenced.
  const std::vector<std::pair<json, std::string>> cases = {
      {request_of(json::array({sheet_of("S", 1, 1)}), " report "), "report.xlsx"},
      {request_of(json::array({sheet_of("S", 1, 1)}), "Q.XLSX"), "Q.XLSX"},
      {request_of(json::array({sheet_of("S", 1, 1)}), "COM0.xlsx"), "COM0.xlsx"},
      {request_of(json::array({sheet_of("S", 1, 1)}), std::string(123, 'a')), std::string(123, 'a') + ".xlsx"},
      {request_of(json::array({sheet_of("S", 10, 12499), sheet_of("T", 10, 12499)})), "budget.xlsx"},
      {request_of(json::array({sheet_of("S", 256, 20000 / 256)})), "budget.xlsx"},
      {with_cell({{"kind", "formula"}, {"value", R"(=IF(A1="a;[b]",SUM (A1:A3),Sheet2!B4*2))"}}), "budget.xlsx"},
      {with_cell({{"kind", "date"}, {"value", "2024-02-29"}}), "budget.xlsx"},
      {with_cell({{"kind", "datetime"}, {"value", "2024-01-05T23:59:59"}}), "budget.xlsx"},
      {request_of(json::array({sheet_of("it's", 1, 0)})), "budget.xlsx"},
  };
  for (const auto& [arguments, name] : cases) {
    const auto checked = check(arguments);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, name);
  }
}

TEST(SpreadsheetRequest, StylesAreChecked) {
  // Each style breaks one rule and leaves the other members at their defaults. Alignments are
  // matched by exact case, so Center is refused, and a colour needs six hexadecimal digits after
  // the #, so the short form #FFF is refused.
  const std::vector<std::pair<CellStyle, std::string>> cases = {
      {{.font = FontStyle{.size = 7.5}}, "invalid_font_size: header style font size must be between 8 and 36"},
      {{.font = FontStyle{.name = "  "}}, "invalid_font: header style has an invalid font name"},
      {{.font = FontStyle{.color = "#FFF"}}, "invalid_color: header style font color"},
      {{.background_color = "#GGGGGG"}, "invalid_color: header style background color"},
      {{.horizontal_align = "Center"}, "invalid_alignment: header style horizontal alignment"},
      {{.vertical_align = "middle"}, "invalid_alignment: header style vertical alignment"},
  };
  for (const auto& [style, refusal] : cases) {
    const auto checked = validate_cell_style(style, "header style");
    ASSERT_FALSE(checked) << refusal;
    EXPECT_EQ(checked.error(), refusal);
  }
  // The upper font size of 36 is itself allowed, and lower-case hexadecimal digits are accepted.
  EXPECT_TRUE(validate_cell_style(CellStyle{.font = FontStyle{.size = 36, .color = "#abcdef"}}, "column style"));
}

}  // namespace
}  // namespace morvane::documents::spreadsheet_request_test
