/*
 * Creates workbooks from JSON requests and inspects the bytes that come back, part by part, along
 * with the summary, the notes and the state of the scratch folder. create_spreadsheet writes to a
 * scratch file and reads its own result back before returning it, so some tests look at the
 * written XML and others at what that read-back refuses. validate_written_workbook is also run
 * alone on hand-made sheets, where a single cell can be changed at will. One last test has
 * LibreOffice convert the file, where it is installed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/detail/office/office_package.hpp"
#include "documents/office/spreadsheet_texts.hpp"
#include "documents/office/spreadsheet_writer.hpp"
#include "office_fixtures.hpp"

namespace morvane::documents::spreadsheet_writer_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Owns a folder of its own for one test and removes it at the end, even when an ASSERT leaves the
// test early. The name joins the process id and a random number so that parallel runs do not meet.
class ScratchFolder {
 public:
  ScratchFolder() {
    path_ = fs::temp_directory_path() / ("morvane-xlsx-test-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    // With an error code remove_all reports trouble instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // True once the writer has cleared away its scratch file, as it must after success and after
  // failure alike.
  bool empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

// The keys of extra are merged over the sheet, so a test can add an option such as freezeHeader or
// replace a default key.
json one_sheet(json columns, json rows, json extra = json::object()) {
  json sheet = {{"name", "S"}, {"columns", std::move(columns)}, {"rows", std::move(rows)}};
  sheet.update(extra);
  return {{"filename", "budget"}, {"sheets", json::array({sheet})}};
}

const json kAmount = json::array({{{"header", "Amount"}}});

// Unpacks one named part of the finished package as text, so that a test can search the XML the
// writer really produced.
std::string part(const std::string& bytes, const std::string& name) {
  auto package = detail::OfficePackage::open(bytes);
  EXPECT_TRUE(package) << package.error();
  auto text = package->read(name);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("");
}

TEST(SpreadsheetWriter, FormulaWorkbookIsSummarisedAndMarkedForRecalculation) {
  ScratchFolder scratch;
  const json request = one_sheet(kAmount, json::array({json::array({1}), json::array({{{"kind", "formula"},
                                                                                      {"value", "=SUM(A2:A2)"}}})}));
  auto created = create_spreadsheet(request, scratch.path());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->filename, "budget.xlsx");
  // The counts include the header: 1 column x (2 data rows + 1 header) gives 3 matrix cells, while
  // rowCount stays at the 2 data rows.
  EXPECT_EQ(created->validation.dump(),
            R"({"columnCount":1,"formulaCount":1,"kind":"structural_round_trip","matrixCellCount":3,)"
            R"("populatedCellCount":3,"requiresRecalculation":true,"rowCount":2,"sheetCount":1,"valid":true})");
  EXPECT_EQ(created->notes, std::vector<std::string>{std::string(kFormulaNote)});
  // The flag asks the application that opens the file to calculate every formula anew, in line
  // with requiresRecalculation in the summary.
  EXPECT_NE(part(created->bytes, "xl/workbook.xml").find(R"(fullCalcOnLoad="1")"), std::string::npos);
  const std::string sheet = part(created->bytes, "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find("<f>SUM(A2:A2)</f>"), std::string::npos) << sheet;
  // The filter spans the header and both data rows, hence A1:A3.
  EXPECT_NE(sheet.find(R"(<autoFilter ref="A1:A3"/>)"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(ySplit="1")"), std::string::npos) << "header pane frozen";
  // Stored widths carry 0.7109375 on top of a whole number: 14 here, 12 at the minimum and 60 for
  // a very long text.
  EXPECT_NE(sheet.find(R"(width="14.7109375")"), std::string::npos) << "formula counts 12 characters: " << sheet;
  EXPECT_TRUE(scratch.empty());

  // Without a formula there is no note, and with freezeHeader off no ySplit may be left in the
  // sheet.
  auto plain = create_spreadsheet(one_sheet(kAmount, json::array({json::array({1})}), {{"freezeHeader", false}}),
                                  scratch.path());
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->notes.empty());
  const std::string unfrozen = part(plain->bytes, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(unfrozen.find("ySplit"), std::string::npos);
  EXPECT_NE(unfrozen.find(R"(width="12.7109375")"), std::string::npos) << "the minimum width: " << unfrozen;
}

TEST(SpreadsheetWriter, LayoutOfHeaderWidthsWrapAndDates) {
  ScratchFolder scratch;
  const json columns = json::array({{{"header", "Text"}}, {{"header", "When"}}, {{"header", "At"}}});
  const json rows = json::array({json::array({std::string(100, 'x'), {{"kind", "date"}, {"value", "2024-02-29"}},
                                              {{"kind", "datetime"}, {"value", "2024-01-05T23:59:59"}}})});
  auto created = create_spreadsheet(one_sheet(columns, rows), scratch.path());
  ASSERT_TRUE(created) << created.error();
  const std::string styles = part(created->bytes, "xl/styles.xml");
  // The fragment is matched as one run, so it fixes the order of the font's children as well as
  // their values.
  EXPECT_NE(styles.find(R"(<b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Aptos"/>)"), std::string::npos) << styles;
  EXPECT_NE(styles.find(R"(<fgColor rgb="FF376E80"/>)"), std::string::npos);
  EXPECT_NE(styles.find(R"(<alignment vertical="center"/>)"), std::string::npos);
  EXPECT_NE(styles.find(R"(<alignment wrapText="1"/>)"), std::string::npos);
  EXPECT_NE(styles.find(R"(formatCode="yyyy-mm-dd")"), std::string::npos) << styles;
  EXPECT_NE(styles.find(R"(formatCode="yyyy-mm-dd hh:mm:ss")"), std::string::npos);
  const std::string sheet = part(created->bytes, "xl/worksheets/sheet1.xml");
  // 100 characters would need a far wider column; the width stops at 60 and the wrap style takes
  // care of the rest.
  EXPECT_NE(sheet.find(R"(<col min="1" max="1" width="60.7109375")"), std::string::npos) << sheet;
  // 2024-01-01 is serial 45292, and 59 days later comes 45351.
  EXPECT_NE(sheet.find("<v>45351</v>"), std::string::npos) << "2024-02-29 as a serial day";
}

TEST(SpreadsheetWriter, ANumberUnderADateFormatFailsTheReadBackAndLeavesNoFile) {
  ScratchFolder scratch;
  // Under a date format the stored 1 is read back as a date, no longer as the plain number of the
  // request. The writer refuses its own file then, and must still remove it.
  const json columns = json::array({{{"header", "Amount"}, {"numberFormat", "yyyy-mm-dd"}}});
  auto created = create_spreadsheet(one_sheet(columns, json::array({json::array({1})})), scratch.path());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "xlsx_validation_failed: worksheet 'S' row 2, column 1 did not round-trip");
  EXPECT_TRUE(scratch.empty());
}

// The read-back judges workbooks as written by hand: what passes, and the
// first failure named, whether the cells come in order, twice or not at all.
TEST(SpreadsheetWriter, TheReadBackPassesOrNamesTheFirstCellThatChanged) {
  const auto text = [](const std::string& at, const std::string& value) {
    return "<c r=\"" + at + "\" t=\"inlineStr\"><is><t>" + value + "</t></is></c>";
  };
  const auto number = [](const std::string& at, const std::string& value) {
    return "<c r=\"" + at + "\"><v>" + value + "</v></c>";
  };
  const std::string header = "<row r=\"1\">" + text("A1", "H") + text("B1", "I") + "</row>";
  // The name has to be the one xlsx_of gives its sheet, otherwise the check would end at the sheet
  // names.
  SheetSpec spec;
  spec.name = "Data";
  spec.columns = {{.header = "H"}, {.header = "I"}};
  // Data row 0 belongs in sheet row 2. The middle row holds null and an empty string, which both
  // count as no cell, so the XML may omit row 3 entirely. The last row is shorter than the column
  // list.
  spec.rows = {{json(1), json("a")}, {json(nullptr), json("")}, {json{{"kind", "formula"}, {"value", "=A2*2"}}}};
  const std::string row2 = "<row r=\"2\">" + number("A2", "1") + text("B2", "a") + "</row>";
  // The file stores a formula without its leading equals sign and with a result beside it, here 2
  // because A2 holds 1.
  const std::string row4 = R"(<row r="4"><c r="A4"><f>A2*2</f><v>2</v></c></row>)";
  // The pattern is a string made at run time, so fmt needs fmt::runtime to accept it without its
  // compile-time check.
  const std::string cell = "xlsx_validation_failed: worksheet 'Data' row {}, column {} did not round-trip";
  // Each entry pairs the sheet data with the expected failure, and an empty failure means that the
  // workbook passes. When a header is missing or changed, that is named by its column number
  // instead of by row and column.
  const std::pair<std::string, std::string> cases[] = {
      {header + row2 + row4, ""},
      // Beyond the request's cells nothing is examined.
      {header + row2 + R"(<row r="3"><c r="C3"><v>9</v></c></row>)" + row4 + number("E9", "5"), ""},
      // A later cell at the same place replaces the earlier one.
      {header + "<row r=\"2\">" + number("A2", "7") + number("A2", "1") + text("B2", "a") + "</row>" + row4, ""},
      {header + "<row r=\"2\">" + number("A2", "1") + number("A2", "7") + text("B2", "a") + "</row>" + row4,
       fmt::format(fmt::runtime(cell), 2, 1)},
      {header + "<row r=\"2\">" + number("A2", "1") + "</row>" + row4, fmt::format(fmt::runtime(cell), 2, 2)},
      {header + row2 + "<row r=\"3\">" + number("A3", "0") + "</row>" + row4, fmt::format(fmt::runtime(cell), 3, 1)},
      {header + row2 + R"(<row r="4"><c r="A4"><f>A2*3</f><v>3</v></c></row>)", fmt::format(fmt::runtime(cell), 4, 1)},
      {header + row2, fmt::format(fmt::runtime(cell), 4, 1)},
      {"<row r=\"1\">" + text("A1", "H") + text("B1", "J") + "</row>" + row2 + row4,
       "xlsx_validation_failed: worksheet 'Data' header 2 did not round-trip"},
      {row2 + row4, "xlsx_validation_failed: worksheet 'Data' header 1 did not round-trip"},
  };
  for (const auto& [sheet_data, failure] : cases) {
    SCOPED_TRACE(sheet_data);
    const auto checked = validate_written_workbook(testing::xlsx_of(sheet_data), {spec});
    EXPECT_EQ(checked ? std::string() : checked.error(), failure);
  }
  // The same sheet data passes under its own name, so the renamed spec alone causes this failure.
  SheetSpec other = spec;
  other.name = "Other";
  const auto renamed = validate_written_workbook(testing::xlsx_of(header + row2 + row4), {other});
  EXPECT_EQ(renamed ? std::string() : renamed.error(), "xlsx_validation_failed: worksheet names or order changed");
}

// A number counts for its column as wide as its JSON text.
TEST(SpreadsheetWriter, ANumberIsAsWideAsItsJsonText) {
  // The list covers both ends of the 64-bit integers, negative zero, exponents of either sign and
  // NaN, which JSON writes as null and which therefore counts 4 characters.
  const json numbers[] = {json(3),     json(-7),   json(18446744073709551615ull), json(INT64_MIN), json(1.5),
                          json(1.0),   json(-0.0), json(0.1),                     json(1e20),      json(1e21),
                          json(1e-7),  json(2.5e-300), json(123456.789),          json(NAN)};
  for (const json& number : numbers) {
    EXPECT_EQ(cell_display_width(number), number.dump().size()) << number.dump();
  }
}

TEST(SpreadsheetWriter, MissingScratchFolderIsARenderFailure) {
  // The message goes on after this prefix with a cause that is not fixed here, so the test
  // compares the beginning.
  auto created = create_spreadsheet(one_sheet(kAmount, json::array()), "/nonexistent-morvane-scratch");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("xlsx_render_failed: cannot create a private scratch file: "))
      << created.error();
}

// What another spreadsheet application reads from the file.
TEST(SpreadsheetWriter, LibreOfficeReadsTheWorkbook) {
  // command -v fails when soffice is not on the path, and the test is then skipped, not failed.
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  ScratchFolder scratch;
  auto created = create_spreadsheet(one_sheet(kAmount, json::array({json::array({1})})), scratch.path());
  ASSERT_TRUE(created) << created.error();
  // The working folder lies inside the scratch folder, so the copy, the profile and the CSV all go
  // with it.
  const fs::path work = scratch.path() / "interop";
  fs::create_directories(work);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // command opens the file.
  std::ofstream(work / "budget.xlsx", std::ios::binary) << created->bytes;
  // unzip first tests the archive, and && stops at the first step that fails. HOME and the profile
  // point into the working folder, which keeps the run away from the user's own settings and from
  // an instance already open.
  const std::string command = "cd '" + work.string() + "' && unzip -tq budget.xlsx >/dev/null && HOME='" +
                              work.string() + "' soffice -env:UserInstallation=file://" + work.string() +
                              "/profile --headless --convert-to csv budget.xlsx >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream csv(work / "budget.csv");
  const std::string text((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "Amount\n1\n");
}

}  // namespace
}  // namespace morvane::documents::spreadsheet_writer_test
