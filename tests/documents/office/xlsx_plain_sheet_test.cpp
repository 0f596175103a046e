/*
 * Holds a fast scan for simply written sheet XML against the full streaming reader. The scan may
 * decline a sheet, but where it takes one, both must deliver the same cells in the same order.
 * That rule is tried on hand-written sheets, on a sheet from the real writer and on thousands of
 * damaged copies of it. Other tests compare number parsing with strtod and edit a finished
 * workbook to see that the read-back names the changed cell.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/detail/archives/zip_writer.hpp"
#include "documents/detail/office/office_package.hpp"
#include "documents/detail/office/workbook_readers.hpp"
#include "documents/detail/office/xlsx_plain_sheet.hpp"
#include "documents/detail/office/xlsx_sheet_stream.hpp"
#include "documents/office/spreadsheet_texts.hpp"
#include "documents/office/spreadsheet_writer.hpp"

namespace morvane::documents::detail {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Cells = std::vector<std::tuple<std::uint64_t, std::uint64_t, int, std::int64_t, double, bool, bool, std::string,
                                     std::string>>;

// Flattens a cell with its place into a tuple, so two readings can be compared whole with one ==.
// A field of WorkbookCell left out here would escape the comparison.
void add(Cells& cells, std::uint64_t row, std::uint64_t column, const WorkbookCell& c) {
  cells.emplace_back(row, column, static_cast<int>(c.kind), c.integer, c.number, c.boolean, c.duration, c.text,
                     c.formula);
}

// A cell with t="s" holds an index into these strings, and its s attribute is an index into
// kStyles.
const std::vector<std::string> kStrings = {"Head", "a & b"};
const std::vector<DateFormat> kStyles = {{}, {true, false}, {true, true}};

// Whether the plain scan took the part; where it did, the full reader reads
// it without error and yields the very same cells in the same order.
bool scanned_as_fully_read(const std::string& xml) {
  // Both readers always run on the same XML, but the lists are compared just where the scan took
  // the sheet; cells it may have handed over before declining do not count.
  Cells plain, full;
  const bool taken = scan_plain_sheet_cells(xml, kStrings, kStyles, [&](auto row, auto column, const auto& cell) {
    add(plain, row, column, cell);
    return true;
  });
  const auto read = stream_sheet_cells(xml, kStrings, kStyles,
                                       [&](PlacedCell placed) { add(full, placed.row, placed.column, placed.cell); });
  // Declining is never an error by itself, since the full reader can still do the work. Whether it
  // was expected is for the caller to judge from the result.
  if (taken) {
    EXPECT_TRUE(read) << read.error();
    EXPECT_EQ(plain, full);
  }
  return taken;
}

// head goes before the sheetData element and tail after it, so a case can put something awkward on
// either side of otherwise plain rows.
std::string sheet_of(const std::string& data, const std::string& head = "", const std::string& tail = "") {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n<worksheet xmlns=\"m\"><dimension ref=\"A1:B2\"/>" +
         head + "<sheetData>" + data + "</sheetData>" + tail + "</worksheet>";
}

TEST(PlainSheetScan, PlainPartsReadAsTheFullReaderReadsThemAndOthersAreDeclined) {
  const std::string row1 = R"(<row r="1" spans="1:2"><c r="A1" s="0" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>)";
  // The flag says whether the scan has to take the sheet. Entities, rich text, repeated
  // attributes, prefixed names, blanks between tags, non-ASCII text and broken nesting all have to
  // be declined. Some of these are valid XML that the full reader can handle, so false does not
  // mean that the sheet is bad.
  const std::pair<std::string, bool> cases[] = {
      {sheet_of(row1), true},
      {sheet_of(row1 + R"(<row r="3"><c r="A3" s="1"><v>45351</v></c><c r="B3" s="2"><v>0.5</v></c>)"
                       R"(<c r="C3" t="b"><v>1</v></c><c r="D3" s="1"/><c r="E3"><f>SUM(A3:B3)</f><v></v></c>)"
                       R"(<c r="F3" t="str"><f>A1</f><v>x</v></c><c r="G3" t="e"><v>#N/A</v></c></row>)"),
       true},
      // Without references the places follow on; an empty row and an unknown string index.
      {sheet_of(R"(<row><c><v>1</v></c><c t="inlineStr"><is><t>in line</t></is></c></row><row/>)"
                R"(<row><c t="s"><v>9</v></c><c><v>2</v></c></row>)"),
       true},
      {sheet_of(row1, "", R"(<autoFilter ref="A1:B2"/><pageMargins left="0.7"/>)"), true},
      // What the plain form leaves out goes to the full reader.
      {sheet_of(row1, "<!-- <sheetData> -->"), false},
      {sheet_of(row1, "", "<sheetData/>"), false},
      {sheet_of(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a &amp; b</t></is></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="A1" t="inlineStr"><is><r><t>a</t></r></is></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="A1" r="B1"><v>1</v></c></row>)"), false},
      {sheet_of(R"(<row r="1"><x:c r="A1"><v>1</v></x:c></row>)"), false},
      {sheet_of(R"(<row r="1"><c x:r="B1" r="A1"><v>1</v></c></row>)"), false},
      {sheet_of(R"(<row r="1"> <c r="A1"><v>1</v></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="A1"><v>1</v><v>2</v></c></row>)"), false},
      {sheet_of(R"(<row r="0"><c><v>1</v></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="a1"><v>1</v></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="A1"><v>1]]></v></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="A1"><v>é</v></c></row>)"), false},
      {sheet_of(R"(<row r="1"><c r="A1"><v>1</v></row>)"), false},
      {sheet_of(row1, "<x:sheetData/>"), false},
      {sheet_of(row1, "", "<unclosed>"), false},
      {"<worksheet><a><sheetData>" + row1 + "</sheetData></a></worksheet>", false},
      {"<sheetData>" + row1 + "</sheetData>", false},
  };
  for (const auto& [xml, plain] : cases) {
    SCOPED_TRACE(xml);
    EXPECT_EQ(scanned_as_fully_read(xml), plain);
  }
}

// A cell's number is strtod's reading of its text, however it is written.
TEST(PlainSheetScan, NumbersReadAsStrtodReadsThem) {
  // Among these, 1e309 overflows to infinity, 2e-330 underflows to zero, 0x1p3 is hexadecimal for
  // 8, 12abc stops at 12, and an empty text gives 0. A quicker parser has to agree on every one of
  // them.
  const char* texts[] = {"0",      "-0",     "0.1",    "29998.5", "-2.5e-3",  "1e+308", "1E5",  "1e309",
                         "4.9e-324", "2e-330", "123456789012345678901234567890", "1.",   ".5",     " 12",
                         "0x1p3",  "nan",    "-inf",   "12abc",   "",         "+7",     "1e",   "00012.50"};
  for (const char* text : texts) {
    WorkbookCell cell;
    ASSERT_TRUE(xlsx_cell_value("n", 0, true, text, "", {}, {}, cell)) << text;
    const double expected = std::strtod(text, nullptr);
    // NaN is unequal even to itself, so it needs a test of its own. The sign is compared
    // separately because -0 == 0 holds.
    EXPECT_TRUE(cell.number == expected || (std::isnan(cell.number) && std::isnan(expected))) << text;
    EXPECT_EQ(std::signbit(cell.number), std::signbit(expected)) << text;
  }
  const std::vector<std::string> strings = {"a", "b"};
  // With two strings, index 2 is out of range. 18446744073709551617 is 2^64 + 1 and would become
  // the valid index 1 if it wrapped round, so it must be refused. Text without digits is still
  // accepted.
  for (const auto& [text, held] : {std::pair{"1", true}, {"01", true}, {"2", false}, {"18446744073709551617", false},
                                   {" 1", true}, {"x", true}}) {
    WorkbookCell cell;
    EXPECT_EQ(xlsx_cell_value("s", 0, true, text, "", strings, {}, cell), held) << text;
  }
}

// Removes its folder when the test ends. The name rests on the process id alone, so two objects
// alive at once in one process would share a folder; each test here keeps to one.
class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("morvane-plain-sheet-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Gives a column to each kind of cell the writer handles: number, text, boolean, empty, date and
// formula. The texts repeat after four rows, so shared strings are used more than once.
json written_request() {
  json rows = json::array();
  // Request row r lands in sheet row r + 2, below the header, which is why the formula in row r
  // refers to A{r + 2}. For r = 5 that is =A7*2 in F7.
  for (int r = 0; r < 12; ++r) {
    rows.push_back(json::array({r * 1.25, "t" + std::to_string(r % 4), r % 2 == 0, nullptr,
                                {{"kind", "date"}, {"value", fmt::format("2024-01-{:02}", r + 1)}},
                                {{"kind", "formula"}, {"value", fmt::format("=A{}*2", r + 2)}}}));
  }
  json columns = json::array();
  for (const char* header : {"N", "T", "B", "E", "D", "F"}) columns.push_back({{"header", header}});
  return {{"filename", "plain"}, {"sheets", {{{"name", "S"}, {"columns", columns}, {"rows", rows}}}}};
}

// Seeded damage to a sheet as the writer wrote it: whatever the scan takes,
// the full reader reads the same, and the scan still takes part of them.
TEST(PlainSheetScan, ADamagedWrittenSheetIsTakenOnlyWhereTheFullReaderAgrees) {
  Scratch scratch;
  auto created = create_spreadsheet(written_request(), scratch.path());
  ASSERT_TRUE(created) << created.error();
  auto package = OfficePackage::open(created->bytes);
  ASSERT_TRUE(package) << package.error();
  auto parts = read_xlsx_sheets(*package);
  ASSERT_TRUE(parts) << parts.error();
  auto sheet = package->read(parts->parts[0]);
  ASSERT_TRUE(sheet) << sheet.error();
  Cells plain, full;
  // Were the writer's undamaged sheet declined, the rounds below would prove little, so this is
  // asserted first.
  ASSERT_TRUE(scan_plain_sheet_cells(*sheet, parts->strings, parts->styles, [&](auto row, auto column, const auto& cell) {
    add(plain, row, column, cell);
    return true;
  })) << "the writer's own form is plain";
  ASSERT_TRUE(stream_sheet_cells(*sheet, parts->strings, parts->styles,
                                 [&](PlacedCell placed) { add(full, placed.row, placed.column, placed.cell); }));
  EXPECT_EQ(plain, full);

  // Made of markup characters, blanks and letters and digits that occur in cell XML, so the damage
  // often hits the structure and sometimes gives another well-formed sheet.
  const std::string alphabet = "<>/=\" \t\n&:!?-]rcvfistAB019.";
  // The fixed seed and the plain remainder, in place of a library distribution, give the same
  // damage on every platform, so a failing round can be repeated.
  std::mt19937 random(83);
  int taken = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = *sheet;
    // One to three changes are made, each replacing a character, inserting one or erasing up to
    // six. The position is drawn from the current size, since an earlier change may have altered
    // the length; erase stops by itself at the end of the string.
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < changes; ++k) {
      const std::size_t at = random() % damaged.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: damaged[at] = c; break;
        case 1: damaged.insert(at, 1, c); break;
        default: damaged.erase(at, 1 + random() % 6); break;
      }
    }
    SCOPED_TRACE(damaged);
    Cells p, f;
    const bool scanned = scan_plain_sheet_cells(damaged, parts->strings, parts->styles, [&](auto row, auto column, const auto& cell) {
      add(p, row, column, cell);
      return true;
    });
    // A declined round asserts nothing.
    if (!scanned) continue;
    ++taken;
    const auto read = stream_sheet_cells(damaged, parts->strings, parts->styles,
                                         [&](PlacedCell placed) { add(f, placed.row, placed.column, placed.cell); });
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(p, f);
  }
  // Guards against a scan that declines nearly everything, with which the loop would pass without
  // comparing much.
  EXPECT_GT(taken, 100);
}

// A cell changed, dropped or moved in a written sheet fails the read-back
// with that cell named, wherever it is.
TEST(PlainSheetScan, TheReadBackNamesAChangedCellOfAWrittenSheet) {
  Scratch scratch;
  const json request = written_request();
  auto created = create_spreadsheet(request, scratch.path());
  ASSERT_TRUE(created) << created.error();
  auto package = OfficePackage::open(created->bytes);
  ASSERT_TRUE(package);
  const std::string sheet = *package->read("xl/worksheets/sheet1.xml");
  // The expectation is rebuilt from the request, not from the file, so an edit to the file cannot
  // change both sides.
  SheetSpec spec;
  spec.name = "S";
  for (const auto& column : request["sheets"][0]["columns"]) spec.columns.push_back({.header = column["header"]});
  for (const auto& row : request["sheets"][0]["rows"]) spec.rows.push_back(row.get<std::vector<json>>());
  // Builds a copy of the workbook in which the first occurrence of from in the sheet is replaced
  // and the other parts are carried over as they are. The text must be there: otherwise the
  // failure is recorded and replace throws out_of_range.
  const auto rewritten = [&](const std::string& from, const std::string& to) {
    std::string xml = sheet;
    const std::size_t at = xml.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    xml.replace(at, from.size(), to);
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& name : package->names()) parts.emplace_back(name, name == "xl/worksheets/sheet1.xml" ? xml : *package->read(name));
    detail::ZipWriter writer;
    for (const auto& [name, data] : parts) writer.add_file(name, data, std::chrono::system_clock::now());
    return writer.finish();
  };
  const std::string changed = "xlsx_validation_failed: worksheet 'S' row {}, column {} did not round-trip";
  // Every edit touches one cell. A5 holds 3 x 1.25 = 3.75, and row 13 is the last of the 12 data
  // rows. In F7 the stored result stays and the formula alone changes. Moving A9 to G9 puts it
  // beyond the six columns, so what is reported is the gap left at A9. The last edit turns a
  // header text into a boolean.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {R"(<c r="A5" s="2"><v>3.75</v></c>)", R"(<c r="A5" s="2"><v>3.7</v></c>)", fmt::format(fmt::runtime(changed), 5, 1)},
      {R"(<c r="C13" s="2" t="b"><v>0</v></c>)", R"(<c r="C13" s="2" t="b"><v>1</v></c>)",
       fmt::format(fmt::runtime(changed), 13, 3)},
      {R"(<c r="A13" s="2"><v>13.75</v></c>)", "", fmt::format(fmt::runtime(changed), 13, 1)},
      {R"(<c r="F7" s="2" t="str"><f>A7*2</f>)", R"(<c r="F7" s="2" t="str"><f>A7*3</f>)", fmt::format(fmt::runtime(changed), 7, 6)},
      {R"(<c r="A9" s="2">)", R"(<c r="G9" s="2">)", fmt::format(fmt::runtime(changed), 9, 1)},
      {R"(<c r="B1" s="1" t="s">)", R"(<c r="B1" s="2" t="b">)",
       "xlsx_validation_failed: worksheet 'S' header 2 did not round-trip"},
  };
  // The unedited workbook has to pass first, so that the failures below can be laid to the edits.
  ASSERT_TRUE(validate_written_workbook(created->bytes, {spec}));
  for (const auto& [from, to, failure] : cases) {
    SCOPED_TRACE(from);
    const auto checked = validate_written_workbook(rewritten(from, to), {spec});
    EXPECT_EQ(checked ? std::string() : checked.error(), failure);
  }
}

}  // namespace
}  // namespace morvane::documents::detail
