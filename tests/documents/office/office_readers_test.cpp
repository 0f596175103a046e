/*
 * Drives the basic office readers from raw bytes to their JSON answers and pins the exact output
 * and error texts. Most tests build a file in memory and pass it through read_as, which detects
 * the format and calls the reader that the tool's prefix selects; others call range parsing,
 * detection, typed values or the workbook opener directly. The spreadsheet tests hold several file
 * formats to one set of expected values. Whole answers can be compared as text because
 * nlohmann::json keeps object keys sorted.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "documents/archives/archive_fixtures.hpp"
#include "documents/office/a1_range.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/office_format.hpp"
#include "documents/office/office_texts.hpp"
#include "documents/office/text_search.hpp"
#include "documents/office/workbook.hpp"
#include "office_fixtures.hpp"

namespace morvane::documents::office_readers_test {
namespace {

using nlohmann::json;
using namespace testing;
namespace fs = std::filesystem;

// Detects and reads the bytes as a file of that name.
ReaderResult read_as(const std::string& name, const std::string& bytes, std::string_view tool, const json& args) {
  // The readers need the detected format, so detection comes first. Its refusal is passed on
  // unchanged, and a test reads error() the same way whichever step refused.
  auto file = detect_office_bytes(name, bytes);
  if (!file) return std::unexpected(file.error());
  const OfficeSource source{name, bytes};
  if (tool.starts_with("internal.document_basic.")) return document_basic_extract(source, *file, tool, args);
  if (tool.starts_with("internal.spreadsheet_basic.")) return spreadsheet_basic_reader(source, *file, tool, args);
  return presentation_basic_reader(source, *file, tool, args);
}

TEST(A1Ranges, ParseAndLetters) {
  EXPECT_EQ(*parse_a1_range("A1"), (A1Range{0, 0, 0, 0}));
  // Positions count from zero, so B2 is 1, 1. Spaces and lower case are accepted.
  EXPECT_EQ(*parse_a1_range(" b2 : c3 "), (A1Range{1, 1, 2, 2}));
  // Halves are parsed on their own, so "A1:" fails for its empty second half. The long run of
  // letters fails because the column number overflows, not because a sheet ends earlier: the
  // slightly shorter run below still parses.
  const std::vector<std::pair<std::string, std::string_view>> refusals = {
      {"A0", kOneBased},        {"1A", kInvalidColumn},          {"A+5", kInvalidColumn},
      {"AB", kMissingRow},      {"A1B", kInvalidRow},            {"B2:A1", kNotAscending},
      {"A1:B2:C3", kNotAscending}, {"A1:", kMissingRow},         {"AAAAAAAAAAAAAAA1", kColumnOverflow}};
  for (const auto& [text, error] : refusals) EXPECT_EQ(parse_a1_range(text).error(), error) << text;
  EXPECT_TRUE(parse_a1_range("AAAAAAAAAAAAA1"));
  EXPECT_EQ(column_letters(0), "A");
  EXPECT_EQ(column_letters(25), "Z");
  // Letters have no zero digit, so AA follows Z. One and two letters cover 26 + 676 = 702 columns,
  // which makes 701 the last one with two.
  EXPECT_EQ(column_letters(26), "AA");
  EXPECT_EQ(column_letters(701), "ZZ");
  EXPECT_EQ(column_letters(702), "AAA");
  // CV is column 3 * 26 + 22 = 100, so 500 rows give exactly the 50,000 cells allowed and one more
  // row is refused.
  EXPECT_EQ(checked_cell_count(*parse_a1_range("A1:CV500")).value(), 50'000u);
  EXPECT_EQ(checked_cell_count(*parse_a1_range("A1:CV501")).error(), kCellLimit);
}

TEST(OfficeDetection, ContainerAndLimitRefusals) {
  const std::string docx = docx_of("<w:p><w:r><w:t>x</w:t></w:r></w:p>");
  EXPECT_EQ(detect_office_bytes("/f/report.doc", docx).error(),
            "format_mismatch: extension '.doc' does not match the detected container");
  // A missing extension is reported as a lone dot.
  EXPECT_EQ(detect_office_bytes("/f/noext", "a,b").error(),
            "format_mismatch: extension '.' does not match the detected container");
  EXPECT_EQ(detect_office_bytes("/f/x.xlsx", package_of({{"a.txt", "a"}})).error(),
            "format_mismatch: ZIP is not a valid xlsx package");
  // The extension is matched without regard to case.
  auto upper = detect_office_bytes("/f/R.DOCX", docx);
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_EQ(upper->format, "docx");
  EXPECT_EQ(upper->confidence, "container");
  // An empty CSV is still accepted, but with no container to go by the confidence is only
  // "content".
  EXPECT_EQ(detect_office_bytes("/f/e.csv", "")->confidence, "content");

  std::vector<ZipItem> many;
  for (int i = 0; i < 10'001; ++i) many.push_back(stored("e" + std::to_string(i), ""));
  EXPECT_EQ(detect_office_bytes("/f/x.xlsx", zip_of(many)).error(), "decompression_bomb: too many package entries");
  // Dropping one entry, adding the workbook and erasing the first leaves 10,000 entries, so the
  // limit itself is still allowed.
  many.pop_back();
  many.push_back(stored("xl/workbook.xml", "<workbook/>"));
  many.erase(many.begin());
  EXPECT_TRUE(detect_office_bytes("/f/x.xlsx", zip_of(many)));
  // The unsafe name is refused as such, before the lack of a proper document part is reported.
  EXPECT_EQ(detect_office_bytes("/f/x.docx", zip_of({stored("../word/document.xml", "")})).error(),
            "zip_traversal: unsafe package entry");

  // The size is judged before a byte is read.
  const fs::path big = fs::temp_directory_path() / ("office-big-" + std::to_string(::getpid()) + ".csv");
  {
    // The inner block closes the stream, so the byte is on disk before the file is resized.
    std::ofstream(big).put('a');
  }
  // The file grows without its content being written. One byte over 67,108,864 is refused, and
  // exactly that size is read in full.
  fs::resize_file(big, kMaxOfficeSourceBytes + 1);
  EXPECT_EQ(read_office_source(big.string()).error(), "parser_limit_exceeded: source exceeds the 64 MB basic-reader limit");
  fs::resize_file(big, kMaxOfficeSourceBytes);
  EXPECT_EQ(read_office_source(big.string())->size(), kMaxOfficeSourceBytes);
  fs::remove(big);
}

TEST(OfficeDetection, AnEntryInflatingPastItsDeclaredSizeIsABomb) {
  const std::string body = R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>)" + std::string(5000, 'a') +
                           "</w:t></w:r></w:p></w:body></w:document>";
  // The item declares 100 bytes but inflates to more than 5,000. Its checksum is taken from the
  // real body, so the size is the only thing wrong.
  ZipItem lying{"word/document.xml", detail::deflate_raw(body, 6), 8, detail::crc32_of(body), 100};
  const std::string bytes = zip_of({lying});
  auto read = read_as("/f/lie.docx", bytes, "internal.document_basic.extract", json::object());
  EXPECT_EQ(read.error(), "decompression_bomb: package exceeds expanded limits");
}

TEST(DelimitedText, ReadRangeEncodingsAndLimits) {
  // The delimiter is not given: the reader finds the semicolon itself and reports it.
  auto read = read_as("/f/a.csv", "a;b\r\n1;2\r\n", "internal.spreadsheet_basic.read_range", {{"range", "A2:B2"}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["output"].dump(),
            R"({"delimiter":";","encoding":"UTF-8","range":"A2:B2","rows":[[{"raw":"1","type":"number","value":1},{"raw":"2","type":"number","value":2}]],"sheet":"Sheet1"})");
  EXPECT_EQ((*read)["extractionStatus"]["limitsApplied"].dump(), R"({"maxReturnedCells":50000,"maxSourceBytes":67108864})");
  // 26 columns by 2,000 rows are 52,000 cells. The request alone is judged, although the file
  // holds a single cell.
  EXPECT_EQ(read_as("/f/a.csv", "a\n", "internal.spreadsheet_basic.read_range", {{"range", "A1:Z2000"}}).error(),
            "cell_limit_exceeded: range exceeds 50,000 cells");
  // The answer names the encoding that was really used: the label latin1 stands for windows-1252.
  auto latin = read_as("/f/a.csv", "caf\xE9\n", "internal.spreadsheet_basic.inspect", {{"encoding", "latin1"}});
  EXPECT_EQ((*latin)["output"]["encoding"], "windows-1252");
  EXPECT_EQ(read_as("/f/a.csv", "a\n", "internal.spreadsheet_basic.inspect", {{"encoding", "klingon"}}).error(),
            "unsupported_encoding: klingon");
  // A named encoding is binding, so a byte that is invalid in UTF-8 is an error here.
  EXPECT_EQ(read_as("/f/a.csv", "\xFF\n", "internal.spreadsheet_basic.inspect", {{"encoding", "utf-8"}}).error(),
            "decoding_failed: invalid utf-8 input");
  // With no encoding named, bytes that are not UTF-8 are read as windows-1252, where 0x80 is the
  // euro sign.
  auto euro = read_as("/f/a.csv", "\x80\n", "internal.spreadsheet_basic.read_range", json::object());
  EXPECT_EQ((*euro)["output"]["rows"][0][0]["raw"], "\u20AC");
  EXPECT_EQ((*euro)["output"]["encoding"], "windows-1252");
  // In a .tsv only tabs separate, so "a,b" is one field. The blank line does not count, which
  // leaves a height of 3, and the width is that of the widest row; the short last row brings the
  // warning.
  auto irregular = read_as("/f/a.tsv", "a,b\tc\tx\n1\t2\t3\n\n4\t5\n", "internal.spreadsheet_basic.inspect", json::object());
  EXPECT_EQ((*irregular)["output"]["sheets"][0].dump(), R"({"height":3,"name":"Sheet1","width":3})");
  EXPECT_EQ((*irregular)["extractionStatus"]["warnings"][0]["code"], "irregular_row_widths");
  // Inside quotes a doubled quote stands for one, and a line break belongs to the field, so row 1
  // spans two lines of the source.
  auto quoted = read_as("/f/q.csv", "\"a,\"\"b\"\"\nc\",d\n", "internal.spreadsheet_basic.read_range", {{"range", "A1:B1"}});
  EXPECT_EQ((*quoted)["output"]["rows"][0][0]["raw"], "a,\"b\"\nc");
}

TEST(TypedValues, FieldTexts) {
  // "raw" keeps the text as written, so the leading zeros survive next to the number 7.
  EXPECT_EQ(cell_to_typed_value("007").dump(), R"({"raw":"007","type":"number","value":7})");
  EXPECT_EQ(cell_to_typed_value("+5")["value"], 5);
  EXPECT_EQ(cell_to_typed_value("-")["type"], "text");
  // An exponent makes the value a floating number, even when it is whole.
  EXPECT_EQ(cell_to_typed_value("1e3").dump(), R"({"raw":"1e3","type":"number","value":1000.0})");
  // It counts as a number, but JSON has no NaN and the dump shows null.
  EXPECT_EQ(cell_to_typed_value("NaN").dump(), R"({"raw":"NaN","type":"number","value":null})");
  // Only lower-case true is a boolean, and a space in front, as below, keeps a number as text.
  EXPECT_EQ(cell_to_typed_value("TRUE")["type"], "text");
  EXPECT_EQ(cell_to_typed_value("true")["value"], true);
  EXPECT_EQ(cell_to_typed_value(" 1")["type"], "text");
  EXPECT_EQ(cell_to_typed_value("").dump(), R"({"raw":"","type":"text","value":""})");
}

// Values in C3:D4; D4 holds "needle", C3 3.0, D3 an error.
struct WorkbookCase {
  std::string name;
  std::string bytes;
};

std::vector<WorkbookCase> c3_d4_workbooks() {
  // C4 holds no text of its own but index 0 into the shared strings, while D4 carries its text
  // inline, so both ways of storing text are read.
  const std::string xlsx = xlsx_of(
      R"(<row r="3"><c r="C3"><v>3.0</v></c><c r="D3" t="e"><v>#N/A</v></c></row>)"
      R"(<row r="4"><c r="C4" t="s"><v>0</v></c><c r="D4" t="inlineStr"><is><t>needle</t></is></c></row>)",
      "<si><t>text</t></si>");
  // Repeat counts move the cells to C3: two empty rows, then two empty columns in each row. The
  // last row stands for 1,048,570 rows of 1,024 empty cells, over a billion, which must not widen
  // the sheet or be stored one by one. D3 has a formula and no value type, so only its displayed
  // text can be read.
  const std::string ods = ods_of(
      R"(<table:table-row table:number-rows-repeated="2"><table:table-cell/></table:table-row>)"
      R"(<table:table-row><table:table-cell table:number-columns-repeated="2"/>)"
      R"(<table:table-cell office:value-type="float" office:value="3"><text:p>3</text:p></table:table-cell>)"
      R"x(<table:table-cell table:formula="of:=NA()"><text:p>#N/A</text:p></table:table-cell></table:table-row>)x"
      R"(<table:table-row><table:table-cell table:number-columns-repeated="2"/>)"
      R"(<table:table-cell office:value-type="string"><text:p>text</text:p></table:table-cell>)"
      R"(<table:table-cell office:value-type="string"><text:p>needle</text:p></table:table-cell></table:table-row>)"
      R"(<table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>)");
  // A cell record starts with its column, counted from zero: 2 is C and 3 is D. The row comes from
  // the type 0 record before it, where 2 means row 3.
  const auto cell = [](std::uint32_t column) { return le32(column) + le32(0); };
  std::string real(8, '\0');
  const double three = 3.0;
  // Copies the number in the machine's own byte order, which has to be little-endian to fit the
  // rest of the file.
  std::memcpy(real.data(), &three, 8);
  const std::string xlsb = xlsb_of(BinaryRecords()
                                       .add(0, le32(2))
                                       .add(5, cell(2) + real)
                                       .add(3, cell(3) + std::string(1, '\x2A'))
                                       .add(0, le32(3))
                                       .add(6, cell(2) + wide("text"))
                                       .add(6, cell(3) + wide("needle"))
                                       .bytes());
  return {{"x.xlsx", xlsx}, {"x.ods", ods}, {"x.xlsb", xlsb}};
}

TEST(SpreadsheetReader, ValuesInC3D4ReadInTheGridFrame) {
  // The trace names the workbook in each failure, since all formats share the expectations below.
  for (const WorkbookCase& workbook : c3_d4_workbooks()) {
    SCOPED_TRACE(workbook.name);
    auto inspect = read_as(workbook.name, workbook.bytes, "internal.spreadsheet_basic.inspect", json::object());
    ASSERT_TRUE(inspect) << inspect.error();
    EXPECT_EQ((*inspect)["output"].dump(), R"({"sheetCount":1,"sheets":[{"height":2,"name":"Data","width":2}]})");
    // Ranges count from the first used cell, not from the sheet's corner: A1 here is C3 and B2 is
    // D4.
    auto range = read_as(workbook.name, workbook.bytes, "internal.spreadsheet_basic.read_range", {{"range", "A1:B2"}});
    ASSERT_TRUE(range) << range.error();
    const json& rows = (*range)["output"]["rows"];
    // The whole number loses its ".0" in "raw", though the XLSX stores 3.0, while the value stays
    // floating.
    EXPECT_EQ(rows[0][0].dump(), R"({"raw":"3","type":"number","value":3.0})");
    EXPECT_EQ(rows[0][1].dump(), R"({"raw":"#N/A","type":"text","value":"#N/A"})");
    EXPECT_EQ(rows[1][0]["value"], "text");
    EXPECT_EQ(rows[1][1]["value"], "needle");
    // The search ignores case. Row and column count from one within the used area, so D4 is
    // reported as row 2, column 2.
    auto search = read_as(workbook.name, workbook.bytes, "internal.spreadsheet_basic.search", {{"query", "NEED"}});
    EXPECT_EQ((*search)["output"].dump(), R"({"results":[{"column":2,"raw":"needle","row":2,"sheet":"Data"}]})");
  }
}

TEST(SpreadsheetReader, RangeAndSheetRefusals) {
  const std::string xlsx = xlsx_of(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
  // The limit applies to the range asked for, though the sheet has one cell.
  EXPECT_EQ(read_as("x.xlsx", xlsx, "internal.spreadsheet_basic.read_range", {{"range", "A1:CV501"}}).error(), kCellLimit);
  // Sheet names must match in case.
  EXPECT_EQ(read_as("x.xlsx", xlsx, "internal.spreadsheet_basic.read_range", {{"sheet", "data"}}).error(),
            "Sheet 'data' does not exist in the workbook.");
  // A range that is no string is echoed but otherwise ignored, and the whole sheet comes back.
  auto absent = read_as("x.xlsx", xlsx, "internal.spreadsheet_basic.read_range", {{"range", 5}});
  EXPECT_EQ((*absent)["output"]["range"], 5);
  EXPECT_EQ((*absent)["output"]["rows"].dump(), R"([[{"raw":"1","type":"number","value":1.0}]])");
}

TEST(SpreadsheetReader, AWorkbookInMemoryKeepsItsFormulaTexts) {
  // One formula is written with "=" and one without; each is kept as it stands.
  const std::string xlsx = xlsx_of(R"(<row r="1"><c r="A1"><f>SUM(B1:B2)</f><v>3</v></c><c r="B1"><v>1</v></c></row>)"
                                   R"(<row r="2"><c r="A2"><f>=B1*2</f></c></row>)");
  auto workbook = open_workbook_bytes(xlsx);
  ASSERT_TRUE(workbook) << workbook.error();
  EXPECT_EQ(workbook->sheet_names, std::vector<std::string>{"Data"});
  auto sheet = workbook->sheet("Data");
  ASSERT_TRUE(sheet);
  const SheetGrid& grid = **sheet;
  EXPECT_EQ(grid.at(0, 0)->formula, "SUM(B1:B2)");
  EXPECT_EQ(grid.at(0, 0)->kind, WorkbookCell::Kind::floating);
  // Without a cached value the cell keeps its formula and widens nothing.
  EXPECT_EQ(grid.at(1, 0)->formula, "=B1*2");
  // Row 2 lies outside this height, yet at(1, 0) above still finds its formula.
  EXPECT_EQ(grid.height(), 1u);
  EXPECT_EQ(open_workbook_bytes(package_of({{"a.txt", "a"}})).error(), "the package holds no workbook");
}

std::string pptx_of(const std::vector<std::pair<std::string, std::string>>& slides) {
  // The relationships part also lies below ppt/slides/, but must not be taken for a slide.
  std::vector<std::pair<std::string, std::string>> parts = {{"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>"},
                                                            {"ppt/slides/_rels/slide1.xml.rels", "<r/>"}};
  for (const auto& slide : slides) parts.push_back(slide);
  return package_of(parts);
}

std::string slide(const std::string& runs) { return "<p:sld xmlns:p=\"p\" xmlns:a=\"a\">" + runs + "</p:sld>"; }

TEST(PresentationReader, SlidesInNumberOrder) {
  // The slides are stored out of order. Sorted as text, slide10 would come before slide2; sorted
  // by number it comes last. "number" in the answer is the position, so slide10 is 3. Text runs
  // are joined with a space and entities are decoded.
  const std::string deck = pptx_of({{"ppt/slides/slide10.xml", slide("<a:t>ten</a:t>")},
                                    {"ppt/slides/slide2.xml", slide("<a:t>two</a:t>")},
                                    {"ppt/slides/slide1.xml", slide("<a:t>Hello</a:t><a:t>R&amp;D</a:t>")}});
  auto read = read_as("d.pptx", deck, "internal.presentation_basic.read_slides", json::object());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["output"].dump(),
            R"({"hasMore":false,"offsetSlides":0,"slides":[{"number":1,"text":"Hello R&D"},{"number":2,"text":"two"},{"number":3,"text":"ten"}]})");
  // A limit of 0 is raised to 1: the second slide comes back, and the third is still to come.
  auto page = read_as("d.pptx", deck, "internal.presentation_basic.read_slides", {{"offsetSlides", 1}, {"limitSlides", 0}});
  EXPECT_EQ((*page)["output"]["slides"].size(), 1u);
  EXPECT_TRUE((*page)["output"]["hasMore"]);
  // A single broken slide fails the whole call, even for inspect. Only the start of the message is
  // compared, as the rest is the parser's own wording.
  const std::string broken = pptx_of({{"ppt/slides/slide1.xml", slide("")}, {"ppt/slides/slide3.xml", "<p:sld><a:t>x</p:sld>"}});
  auto failed = read_as("b.pptx", broken, "internal.presentation_basic.inspect", json::object());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("malformed_xml: ")) << failed.error();
}

TEST(DocumentReader, ExtractWindowsAndSearch) {
  const std::string docx = docx_of("<w:p><w:r><w:t>aaaa</w:t></w:r></w:p><w:p/><w:p><w:r><w:t>Zw\xC3\xB6lf</w:t></w:r></w:p>");
  // A limit of 0 gives one character here as well.
  auto extract = read_as("d.docx", docx, "internal.document_basic.extract", {{"limitCharacters", 0}});
  ASSERT_TRUE(extract) << extract.error();
  EXPECT_EQ((*extract)["output"].dump(), R"({"hasMore":true,"offsetCharacters":0,"text":"a"})");
  EXPECT_EQ((*extract)["extractionStatus"]["warnings"].dump(),
            R"([{"code":"formatting_partial","message":"The basic adapter exposes plain text; unsupported legacy or advanced structures may be omitted."}])");
  EXPECT_TRUE((*extract)["extractionStatus"]["partialExtraction"]);
  auto inspect = read_as("d.docx", docx, "internal.document_basic.inspect", json::object());
  // The empty paragraph is not counted as a paragraph, but its line break is: 5 + 1 + 6 = 12, with
  // a break after each of the three. The umlaut counts once, though it takes two bytes.
  EXPECT_EQ((*inspect)["output"].dump(), R"({"characterCount":12,"paragraphCount":2})");
  // Hits do not overlap: the search goes on after the end of a match, so offset 1 is not reported.
  auto search = read_as("d.docx", docx, "internal.document_basic.search", {{"query", "aa"}});
  EXPECT_EQ((*search)["output"]["results"][0]["offset"], 0);
  EXPECT_EQ((*search)["output"]["results"][1]["offset"], 2);
  EXPECT_EQ((*search)["output"]["results"].size(), 2u);
  // An offset past the end is no error and gives an empty last page.
  auto beyond = read_as("d.docx", docx, "internal.document_basic.extract", {{"offsetCharacters", 100}});
  EXPECT_EQ((*beyond)["output"]["text"], "");
  EXPECT_FALSE((*beyond)["output"]["hasMore"]);
}

}  // namespace
}  // namespace morvane::documents::office_readers_test
