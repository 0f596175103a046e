/*
 * Asks the running program for previews of workspace files and compares the JSON it answers. The
 * fixture first prepares the database and the folder of conversation c1; the test then writes its
 * files there, starts Program on the same home and sends every request through one helper. Null
 * options ask for the default view, while a range moves the spreadsheet window.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app_test_support.hpp"
#include "documents/office/office_fixtures.hpp"
#include "headless_program.hpp"

namespace morvane::app::office_preview_headless_test {
namespace {

using nlohmann::json;
using testing::Program;
using testing::TempFolder;
namespace fs = std::filesystem;

class OfficePreviewHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::prepared_data_folder(home_,
                                  "INSERT INTO conversations (id, title, created_at, updated_at) VALUES "
                                  "('c1', 'T', 'x', 'x');");
    folder_ = home_.path() / "com.morvane.desktop" / "files" / "workspace" / "c1";
    fs::create_directories(folder_);
  }

  // Binary mode keeps each newline a single byte, and the temporary stream closes at the end of
  // the statement, so the bytes are written out before a preview asks for them.
  void write(const std::string& name, const std::string& bytes) { std::ofstream(folder_ / name, std::ios::binary) << bytes; }

  json preview(Program& program, const std::string& path, const json& options) {
    json answer = program.ask("get_workspace_file_preview",
                              {{"conversationId", "c1"}, {"relativePath", path}, {"options", options}});
    // ASSERT_EQ needs a function returning void, so a refused request is only recorded here and
    // the test goes on.
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer["value"];
  }

  TempFolder home_;
  fs::path folder_;
};

TEST_F(OfficePreviewHeadless, SpreadsheetWindowsPageThroughTheRows) {
  std::string column;
  for (int i = 1; i <= 250; ++i) column += "v" + std::to_string(i) + "\n";
  write("col.csv", column);
  std::string many;
  // One row more than the 100,000 named by the refusal below.
  for (int i = 0; i < 100'001; ++i) many += "x\n";
  write("many.csv", many);
  // Serial day 45292 is 2024-01-01 and .5 is noon; s="1" picks the second cell format, whose
  // number format 22 shows date and time.
  write("dates.xlsx", documents::testing::xlsx_of(R"(<row r="1"><c r="A1" s="1"><v>45292.5</v></c></row>)", "",
                                                  R"(<cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="22"/></cellXfs>)"));
  write("d.docx", documents::testing::docx_of("<w:p><w:r><w:t>Hello</w:t></w:r></w:p>"));

  Program program(home_);
  const json first = preview(program, "col.csv", nullptr);
  EXPECT_EQ(first["kind"], "spreadsheet");
  const json& window = first["payload"]["output"];
  EXPECT_EQ(window["range"], "A1:A100");
  EXPECT_EQ(window["truncated"], true);
  EXPECT_EQ(window["navigation"]["nextRows"], "A101:A200");
  EXPECT_EQ(window["navigation"]["previousRows"], nullptr);
  EXPECT_EQ(window["rows"][0][0].dump(), R"({"raw":"v1","type":"text","value":"v1"})");

  // A single requested cell still gives a window of 100 rows from its row: A101:A101 answers
  // A101:A200. With 250 rows in the file, the window after that ends early, at A250.
  const json second = preview(program, "col.csv", {{"range", "A101:A101"}})["payload"]["output"];
  EXPECT_EQ(second["range"], "A101:A200");
  EXPECT_EQ(second["navigation"]["previousRows"], "A1:A100");
  EXPECT_EQ(second["navigation"]["nextRows"], "A201:A250");
  EXPECT_EQ(second["startRow"], 101);

  EXPECT_EQ(preview(program, "many.csv", nullptr).dump(),
            R"({"kind":"unsupported","reason":"Preview exceeds the 100,000 row delimited-file limit. Open externally to view it."})");
  const json dates = preview(program, "dates.xlsx", nullptr);
  EXPECT_EQ(dates["payload"]["output"]["rows"][0][0]["display"], "2024-01-01 12:00:00") << dates;
  const json document = preview(program, "d.docx", nullptr);
  EXPECT_EQ(document["kind"], "document");
  EXPECT_EQ(document["payload"]["output"]["text"], "Hello\n");
}

}  // namespace
}  // namespace morvane::app::office_preview_headless_test
