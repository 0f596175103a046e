// Reading A1:CV500 (50,000 cells) of a 20,000-row, 26-column XLSX through
// run_basic_office_reader against `xlsx2csv` converting the same sheet, in
// the same run. The goal: ours takes at most xlsx2csv's wall time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/open_database.hpp"
#include "documents/archives/archive_writing.hpp"
#include "documents/office/basic_readers.hpp"
#include "documents/office/a1_range.hpp"
#include "file_access/file_access_context.hpp"

#include "bench_against.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

// The sheet is far longer than the range read: the range ends at row 500, while the converter goes
// through all 20,000 rows.
constexpr int kRows = 20'000;
// Columns A to Z. The range reaches CV, the 100th column, so of its 50,000 cells 26 × 500 = 13,000
// hold data and the rest are empty.
constexpr int kColumns = 26;
constexpr double kGoal = 1.0;

const std::filesystem::path& folder() { return bench::bench_folder("office"); }

// Writes the sheet as one string, with numbers in the even columns and text in the odd ones, so
// that a reader meets both kinds of cell.
std::string sheet_xml() {
  std::string xml = "<worksheet><sheetData>";
  // Rows count from 1, as cell references do, while the column index starts at 0.
  for (int r = 1; r <= kRows; ++r) {
    xml += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < kColumns; ++c) {
      const std::string ref = documents::column_letters(c) + std::to_string(r);
      if (c % 2 == 0) {
        // Row 2, column index 4 gives 2 × 31 + 4 = 66, written as "66.25"; the fraction keeps
        // every number from being a plain integer.
        xml += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 31 + c) + ".25</v></c>";
      } else {
        // Inline strings hold the text in the cell itself, so the package needs no shared strings
        // part. Row 2, column index 3 reads "text 5".
        xml += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>text " + std::to_string(r + c) + "</t></is></c>";
      }
    }
    xml += "</row>";
  }
  return xml + "</sheetData></worksheet>";
}

// Builds the workbook on the first call and returns the same path afterwards.
const std::string& workbook_path() {
  static const std::string path = [] {
    std::vector<documents::ArchiveEntry> entries;
    const auto add = [&](std::string name, std::string data) {
      // The size is taken before the data is moved into the entry; read after the move, it would
      // no longer be reliable.
      const std::uint64_t size = data.size();
      entries.push_back({std::move(name), std::move(data), size});
    };
    add("[Content_Types].xml",
        R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
        R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
        R"(<Default Extension="xml" ContentType="application/xml"/>)"
        R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
        R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
        R"(</Types>)");
    // A reader finds the sheet by following links: this part names the workbook, the workbook's
    // sheet entry carries rId1, and the workbook's own relationships resolve that id to
    // sheet1.xml. The names and ids in these parts have to change together.
    add("_rels/.rels",
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)");
    add("xl/workbook.xml",
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>)");
    add("xl/_rels/workbook.xml.rels",
        R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)");
    add("xl/worksheets/sheet1.xml", sheet_xml());
    auto bytes = documents::write_archive(entries, documents::ArchiveFormat::Zip);
    bench::check(bytes, "write workbook");
    const std::string file = (folder() / "bench.xlsx").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(file, std::ios::binary) << *bytes;
    return file;
  }();
  return path;
}

// Times both readers on the same file through `time_against`, then holds the ratio against the
// goal once the rounds are over.
void BM_ReadRangeAgainstXlsx2csv(benchmark::State& state) {
  auto db = db::open_database(folder() / "bench.sqlite");
  bench::check(db, "open database");
  auto context = file_access::ensure_internal_file_folders(folder() / "data", *db);
  bench::check(context, "file folders");
  // The read is made under this grant, which covers the folder the workbook lies in.
  const std::vector<file_access::TemporaryFileAccessGrant> grants{
      {folder().string(), "folder", file_access::FileAccessTier::Read}};
  // Fetched before the timing starts, since the first call generates and compresses the whole
  // sheet.
  const std::string workbook = workbook_path();
  const std::string csv = (folder() / "out.csv").string();
  const auto totals = bench::time_against(
      state,
      [&] {
        auto read = documents::run_basic_office_reader(*context, grants, "internal.spreadsheet_basic.read_range",
                                                       {{"path", workbook}, {"range", "A1:CV500"}}, nullptr);
        bench::check(read, "read range");
      },
      [&] {
        // The command runs through the shell, so the converter's process start is part of its
        // time. The quotes keep a path with spaces in one piece, and a missing xlsx2csv gives a
        // non-zero status and ends the benchmark as a failure.
        if (std::system(("xlsx2csv '" + workbook + "' '" + csv + "'").c_str()) != 0) bench::fail("xlsx2csv failed");
      });
  // The total divided by the rounds, so this counter is the converter's mean seconds per
  // conversion.
  state.counters["xlsx2csv_s"] = totals.theirs / totals.rounds;
  state.counters["ratio"] = totals.ratio();
  // A ratio of exactly 1.0 still passes; only a slower read fails.
  if (totals.ratio() > kGoal) bench::fail("reading takes " + std::to_string(totals.ratio()) + " times xlsx2csv's time, goal 1.0");
}
BENCHMARK(BM_ReadRangeAgainstXlsx2csv)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
