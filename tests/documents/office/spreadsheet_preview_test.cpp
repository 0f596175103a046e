/*
 * Runs small hand-built workbooks through the document preview and checks the JSON that comes
 * back: the clamped range, the neighbouring pages and the refusals. Accepted input goes from cell
 * and xlsx_of through window, while refusals call preview_office_document directly because the
 * error text is what they compare. Date displays skip the file altogether and hand a cell straight
 * to preview_window_cell.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/office/a1_range.hpp"
#include "documents/office/office_preview.hpp"
#include "office_fixtures.hpp"

namespace morvane::documents::spreadsheet_preview_test {
namespace {

using nlohmann::json;
using namespace testing;

// A refused preview is recorded as a failure and gives null JSON, so the value of a failed result
// is never read.
json window(const std::string& name, const std::string& bytes, const json& options) {
  auto preview = preview_office_document(OfficeSource{name, bytes}, options);
  EXPECT_TRUE(preview) << (preview ? "" : preview.error());
  if (!preview) return json();
  EXPECT_EQ(preview->first, "spreadsheet");
  return preview->second["output"];
}

std::string cell(const std::string& ref) { return R"(<c r=")" + ref + R"("><v>1</v></c>)"; }

TEST(SpreadsheetPreview, WindowsClampAndPageInTheSheetFrame) {
  const std::string b3 = xlsx_of(R"(<row r="3">)" + cell("B3") + cell("C3") + R"(</row><row r="4">)" + cell("B4") +
                                 cell("C4") + "</row>");
  const json small = window("s.xlsx", b3, json::object());
  EXPECT_EQ(small["populatedRange"], "B3:C4");
  EXPECT_EQ(small["range"], "B3:C4");
  EXPECT_EQ(small["startRow"], 3);
  EXPECT_EQ(small["startColumn"], 2);
  EXPECT_EQ(small["columns"].dump(), R"(["B","C"])");
  EXPECT_EQ(small["truncated"], false);
  EXPECT_EQ(small["navigation"].dump(),
            R"({"nextColumns":null,"nextRows":null,"previousColumns":null,"previousRows":null})");
  EXPECT_EQ(small["sheets"].dump(), R"(["Data"])");

  std::string wide_row = R"(<row r="1">)";
  for (int c = 0; c < 52; ++c) wide_row += cell(column_letters(c) + "1");
  const std::string wide = xlsx_of(wide_row + "</row>");
  // Of the 52 columns A to AZ the default window takes 26 and names the other 26 as the next page.
  const json left = window("w.xlsx", wide, json::object());
  EXPECT_EQ(left["range"], "A1:Z1");
  EXPECT_EQ(left["navigation"]["nextColumns"], "AA1:AZ1");
  const json right = window("w.xlsx", wide, {{"range", "AA1:AA1"}});
  EXPECT_EQ(right["navigation"]["previousColumns"], "A1:Z1");
  EXPECT_EQ(right["navigation"]["nextColumns"], nullptr);

  const std::string block = xlsx_of(R"(<row r="2">)" + cell("B2") + R"(</row><row r="5">)" + cell("D5") + "</row>");
  // A range ending before the populated block B2:D5 falls back to the whole block; one beyond it
  // collapses to the last corner, D5.
  EXPECT_EQ(window("b.xlsx", block, {{"range", "A1:A1"}})["range"], "B2:D5");
  EXPECT_EQ(window("b.xlsx", block, {{"range", "Z99:Z99"}})["range"], "D5:D5");
  // CV is column 100, so this asks for 100 x 501 = 50,100 cells. The limit counts the range as
  // requested, not the two populated cells.
  auto wide_range = preview_office_document(OfficeSource{"b.xlsx", block}, {{"range", "A1:CV501"}});
  EXPECT_EQ(wide_range.error(), "cell_limit_exceeded: range exceeds 50,000 cells");
  auto missing = preview_office_document(OfficeSource{"b.xlsx", block}, {{"sheet", "Other"}});
  EXPECT_EQ(missing.error(), "Worksheet 'Other' was not found.");
  auto csv_sheet = preview_office_document(OfficeSource{"a.csv", "a\n"}, {{"sheet", "Sheet2"}});
  EXPECT_EQ(csv_sheet.error(), "Worksheet 'Sheet2' was not found.");
}

TEST(SpreadsheetPreview, DateAndDurationDisplays) {
  const auto date = [](double serial, bool duration = false, bool date1904 = false) {
    WorkbookCell cell;
    cell.kind = WorkbookCell::Kind::date_time;
    cell.number = serial;
    cell.duration = duration;
    const json value = preview_window_cell(cell, date1904);
    return value.contains("display") ? value["display"].get<std::string>() : std::string("(none)");
  };
  EXPECT_EQ(date(45292.5), "2024-01-01 12:00:00");
  EXPECT_EQ(date(45292), "2024-01-01");
  // The 1900 date system counts a 29 February 1900 that never existed, so 60 shows that day and 61
  // is 1 March.
  EXPECT_EQ(date(60), "1900-02-29");
  EXPECT_EQ(date(61), "1900-03-01");
  EXPECT_EQ(date(1), "1900-01-01");
  EXPECT_EQ(date(0, false, true), "1904-01-01");
  // 0.0000001 of a day is 0.00864 seconds, which rounds to 9 ms.
  EXPECT_EQ(date(45292.0000001), "2024-01-01 00:00:00.009");
  EXPECT_EQ(date(-1), "(none)");
  EXPECT_EQ(date(2'957'004), "(none)");
  // Durations keep their sign and let the hours pass 24: 1.5 days is 36 hours.
  EXPECT_EQ(date(-0.5, true), "-12:00:00.000");
  EXPECT_EQ(date(1.5, true), "36:00:00.000");
}

}  // namespace
}  // namespace morvane::documents::spreadsheet_preview_test
