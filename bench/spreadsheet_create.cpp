// A 20,000-row, 10-column workbook (numbers, texts, dates) created through
// create_spreadsheet against a direct libxlsxwriter program writing the same
// cells with the same formats, in the same run. Request parsing, validation
// and the read-back are ours on top: the goal is at most 1.5 times the
// direct writer's time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include "documents/office/spreadsheet_request.hpp"
#include "documents/office/spreadsheet_writer.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "bench_clock.hpp"

namespace {

using morvane::bench::seconds_since;

using namespace morvane;
using nlohmann::json;

// Writes the same table twice per iteration, once from a JSON request through create_spreadsheet
// and once by direct library calls, and compares the total times. Both sides take their values
// from cell_of, which keeps the contents equal. The request is built once before the loop, so its
// construction is not timed. A change to the cells, headers or sheet name has to keep request and
// write_directly in step.
constexpr int kRows = 20'000;
constexpr int kColumns = 10;
constexpr double kGoal = 1.5;

const std::filesystem::path& folder() { return bench::bench_folder("spreadsheet"); }

// The day stays between 1 and 28, so the date is valid in every month. Row 25 gives 2005-02-26.
std::string date_of(int row) {
  return fmt::format("{:04}-{:02}-{:02}", 2000 + row % 20, 1 + row % 12, 1 + row % 28);
}

// The kind depends on the column alone: 0, 3, 6 and 9 hold numbers, 1, 4 and 7 texts, 2, 5 and 8
// dates. In row 2, column 3 is 2 * 1.5 + 3 = 6.0 and column 4 is "text 6".
json cell_of(int row, int column) {
  switch (column % 3) {
    case 0: return row * 1.5 + column;
    case 1: return "text " + std::to_string(row + column);
    default: return json{{"kind", "date"}, {"value", date_of(row)}};
  }
}

const json& request() {
  // Built on the first call and reused afterwards, since it holds 200,000 cells.
  static const json value = [] {
    json columns = json::array();
    for (int c = 0; c < kColumns; ++c) columns.push_back({{"header", "Column " + std::to_string(c + 1)}});
    json rows = json::array();
    for (int r = 0; r < kRows; ++r) {
      json row = json::array();
      for (int c = 0; c < kColumns; ++c) row.push_back(cell_of(r, c));
      rows.push_back(std::move(row));
    }
    // The extra pair of braces around the sheet makes "sheets" an array with one object in it.
    return json{{"filename", "bench"}, {"sheets", {{{"name", "Data"}, {"columns", columns}, {"rows", rows}}}}};
  }();
  return value;
}

// The same workbook written straight through the library.
void write_directly(const std::string& path) {
  // The workbook owns the formats and the sheet made from it, and workbook_close releases them
  // all, so nothing is freed separately.
  lxw_workbook* workbook = workbook_new(path.c_str());
  lxw_format* header = workbook_add_format(workbook);
  format_set_font_name(header, "Aptos");
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x376E80);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
  lxw_format* cells = workbook_add_format(workbook);
  format_set_font_name(cells, "Aptos");
  lxw_format* dates = workbook_add_format(workbook);
  format_set_font_name(dates, "Aptos");
  format_set_num_format(dates, "yyyy-mm-dd");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Data");
  for (int c = 0; c < kColumns; ++c) {
    worksheet_set_column(sheet, c, c, 14, nullptr);
    worksheet_write_string(sheet, 0, c, ("Column " + std::to_string(c + 1)).c_str(), header);
  }
  // Row 0 holds the headers, so data row r goes to sheet row r + 1.
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) {
      const json cell = cell_of(r, c);
      if (cell.is_number()) {
        worksheet_write_number(sheet, r + 1, c, cell.get<double>(), cells);
      } else if (cell.is_string()) {
        worksheet_write_string(sheet, r + 1, c, cell.get_ref<const std::string&>().c_str(), cells);
      } else {
        // A workbook stores a date as a serial number that only the cell's format shows as a date.
        // The parsed result is dereferenced directly because date_of produces only valid dates.
        worksheet_write_number(sheet, r + 1, c, *documents::parse_cell_date("date", cell["value"].get<std::string>()),
                               dates);
      }
    }
  }
  worksheet_freeze_panes(sheet, 1, 0);
  // The last row and column are inclusive: the range runs from the header in row 0 to row 20,000
  // and from column 0 to 9.
  worksheet_autofilter(sheet, 0, 0, kRows, kColumns - 1);
  // The library assembles and writes the file on closing, so this call belongs to the timed work.
  if (workbook_close(workbook) != LXW_NO_ERROR) bench::fail("direct write failed");
}

void BM_CreateSpreadsheetAgainstLibxlsxwriter(benchmark::State& state) {
  // Fetched before the loop so that building the request stays out of the first iteration's time.
  const json& arguments = request();
  const std::string direct = (folder() / "direct.xlsx").string();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto created = documents::create_spreadsheet(arguments, folder());
    const double our_time = seconds_since(start);
    bench::check(created, "create spreadsheet");
    start = std::chrono::steady_clock::now();
    // Each pass writes to the same path again, so only the last direct workbook remains.
    write_directly(direct);
    theirs += seconds_since(start);
    ours += our_time;
    state.SetIterationTime(our_time);
  }
  const double ratio = ours / theirs;
  state.counters["libxlsxwriter_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  // Compares the totals of all iterations: 3.0 s against 2.5 s gives 1.2 and passes.
  if (ratio > kGoal) bench::fail("creating takes " + std::to_string(ratio) + " times the direct writer's time, goal 1.5");
}
// With manual time the library reports only what SetIterationTime was given, so the direct write
// appears in the counters alone.
BENCHMARK(BM_CreateSpreadsheetAgainstLibxlsxwriter)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
