/*
 * Runs the basic readers on old office formats, first on sound files from the fixture folder and
 * then on damaged ones made on the spot. The path is the same in both cases: load the bytes,
 * detect the format from path and content, then call the reader for the tool. Results are JSON
 * with the payload under "output" and notes on completeness under "extractionStatus".
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "documents/office/basic_readers.hpp"
#include "documents/office/office_format.hpp"

namespace morvane::documents::legacy_fixtures_test {
namespace {

using nlohmann::json;

// Small files saved once by an office suite: values in C3:D4 of sheet
// "Data" (C3 3, D3 other, C4 text, D4 needle), a short letter, two slides.
const std::filesystem::path kFixtures = std::filesystem::path(MORVANE_SOURCE_DIR) / "tests/fixtures/office";

// Returns the first error of loading, detection or reading unchanged, so a test sees one result
// whichever step failed.
ReaderResult read_fixture(const std::string& name, std::string_view tool, const json& arguments) {
  const std::string path = (kFixtures / name).string();
  auto bytes = read_office_source(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto file = detect_office_bytes(path, *bytes);
  if (!file) return std::unexpected(file.error());
  const OfficeSource source{path, *bytes};
  // The prefix of the tool id selects the reader. An id with neither of the first two prefixes
  // goes to the presentation reader.
  if (tool.starts_with("internal.document_basic.")) return document_basic_extract(source, *file, tool, arguments);
  if (tool.starts_with("internal.spreadsheet_basic.")) return spreadsheet_basic_reader(source, *file, tool, arguments);
  return presentation_basic_reader(source, *file, tool, arguments);
}

TEST(LegacyFixtures, WorkbooksSavedByAnOfficeSuiteReadInTheGridFrame) {
  for (const std::string name : {"grid.xls", "grid.ods"}) {
    SCOPED_TRACE(name);
    auto inspect = read_fixture(name, "internal.spreadsheet_basic.inspect", json::object());
    ASSERT_TRUE(inspect) << inspect.error();
    // The sheet measures 2 by 2 although its values sit in C3:D4, because the grid starts at the
    // first used cell.
    EXPECT_EQ((*inspect)["output"]["sheets"][0].dump(), R"({"height":2,"name":"Data","width":2})");
    // A1:B2 counts from that same corner and so addresses C3:D4. The number keeps its text "3" in
    // raw beside the numeric value 3.0.
    auto range = read_fixture(name, "internal.spreadsheet_basic.read_range", {{"range", "A1:B2"}});
    ASSERT_TRUE(range) << range.error();
    EXPECT_EQ((*range)["output"]["rows"].dump(),
              R"([[{"raw":"3","type":"number","value":3.0},{"raw":"other","type":"text","value":"other"}],)"
              R"([{"raw":"text","type":"text","value":"text"},{"raw":"needle","type":"text","value":"needle"}]])");
    auto search = read_fixture(name, "internal.spreadsheet_basic.search", {{"query", "needle"}});
    // The needle in D4 is reported as row 2, column 2, counted from 1 within the used area.
    EXPECT_EQ((*search)["output"].dump(), R"({"results":[{"column":2,"raw":"needle","row":2,"sheet":"Data"}]})");
  }
}

TEST(LegacyFixtures, DocAndPptThroughTheirHelpers) {
  auto extract = read_fixture("note.doc", "internal.document_basic.extract", {{"limitCharacters", 0}});
  ASSERT_TRUE(extract) << extract.error();
  // A limit of 0 still yields one character, and the result is marked as partial.
  EXPECT_EQ((*extract)["output"]["text"].get<std::string>().size(), 1u);
  EXPECT_TRUE((*extract)["extractionStatus"]["partialExtraction"]);
  EXPECT_EQ((*extract)["extractionStatus"]["warnings"][0]["code"], "formatting_partial");
  auto search = read_fixture("note.doc", "internal.document_basic.search", {{"query", "aa"}});
  ASSERT_TRUE(search) << search.error();
  const json& hits = (*search)["output"]["results"];
  ASSERT_EQ(hits.size(), 2u) << *search;
  // Matches do not overlap: a run of "aaaa" gives offsets 0 and 2, where an overlapping search
  // would also report 1.
  EXPECT_EQ(hits[1]["offset"].get<int>() - hits[0]["offset"].get<int>(), 2);

  auto slides = read_fixture("deck.ppt", "internal.presentation_basic.inspect", json::object());
  ASSERT_TRUE(slides) << slides.error();
  // The deck has two slides but counts as one, since the text comes without reliable boundaries,
  // as the warning below states.
  EXPECT_EQ((*slides)["output"]["slideCount"], 1);
  EXPECT_EQ((*slides)["extractionStatus"]["warnings"].dump(),
            R"([{"code":"legacy_slide_boundaries_unavailable","message":"Legacy PPT text was extracted without reliable slide boundaries."}])");
  EXPECT_FALSE((*slides)["extractionStatus"]["complete"]);
}

// A compound file whose streams are garbage: each converter's complaint
// reaches the model as one sentence naming the file.
TEST(LegacyFixtures, DamagedLegacyFilesAreNamedInPlainSentences) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("legacy-damaged-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    std::string name, tool, error;
  };
  const std::vector<Case> cases = {
      {"letter.doc", "internal.document_basic.extract",
       "'letter.doc' could not be read as a Word 97-2003 document: it is damaged or not in that format."},
      {"book.xls", "internal.spreadsheet_basic.inspect",
       "'book.xls' could not be read as an Excel 97-2003 workbook: its compound file structure is damaged."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder / c.name).string();
    // The eight leading bytes are the compound file signature, enough for detection to accept the
    // file so that the failure comes from the reader. The stream is a temporary, closed at the end
    // of this statement, so the bytes are on file before they are read.
    std::ofstream(path, std::ios::binary) << std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) << std::string(600, 'x');
    auto bytes = read_office_source(path);
    ASSERT_TRUE(bytes) << bytes.error();
    auto file = detect_office_bytes(path, *bytes);
    ASSERT_TRUE(file) << file.error();
    const OfficeSource source{path, *bytes};
    // The cases use just the document and spreadsheet tools, so a two-way choice is enough here.
    auto read = c.tool.starts_with("internal.document_basic.")
                    ? document_basic_extract(source, *file, c.tool, json::object())
                    : spreadsheet_basic_reader(source, *file, c.tool, json::object());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace morvane::documents::legacy_fixtures_test
