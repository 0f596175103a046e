// Reading the text of a 100-page PDF through pdf_read_pages, in five windows
// of 20 pages, against pdftotext of the same file in the same run; and one
// window of 20 pages at offset 2,000 of a 5,000-page PDF against
// `pdftotext -f 2001 -l 2020`. The counter "ratio" is our time over
// pdftotext's; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "bench_against.hpp"
#include "bench_check.hpp"
#include "db/open_database.hpp"
#include "documents/pdf/pdf_pages.hpp"
#include "file_access/file_access_context.hpp"
#include "platform/pdf_library.hpp"
#include "support/pdf_fixture.hpp"
#include "bench_clock.hpp"

namespace {

using morvane::bench::seconds_since;

namespace fs = std::filesystem;

// Builds the whole PDF in memory. Each page holds 50 lines of text that carry their own page and
// line number, so no two lines of the document are alike.
std::string text_pages(std::size_t count) {
  std::vector<morvane::testing::PdfPageSpec> pages(count);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The ' operator moves down one leading before it shows its string. With 12 TL and a start at
    // y 760 the first line lands at 748 and the fiftieth at 160.
    std::string content = "BT /F1 10 Tf 72 760 Td 12 TL\n";
    for (int line = 0; line < 50; ++line) {
      content += "(Page " + std::to_string(i + 1) + " line " + std::to_string(line) +
                 ": the quick brown fox jumps over the lazy dog again and again) '\n";
    }
    pages[i].content = content + "ET\n";
  }
  return morvane::testing::make_pdf(pages);
}

// db and context are optional because the constructor body can fill them only once the folder
// exists, and context is made from the opened db, so the order of the steps matters.
struct BenchFiles {
  fs::path data;
  std::optional<morvane::db::DbHandle> db;
  std::optional<morvane::file_access::FileAccessContext> context;

  BenchFiles() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/morvane-bench-pdf-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) morvane::bench::fail("no temporary folder");
    data = pattern;
    morvane::platform::set_pdf_library_candidates({fs::path(MORVANE_BINARY_DIR) / "src" / "libmorvane_pdf.so"});
    auto opened = morvane::db::open_database(data / "bench.sqlite");
    morvane::bench::check(opened, "open database");
    db = *opened;
    auto made = morvane::file_access::ensure_internal_file_folders(data, *db);
    morvane::bench::check(made, "file folders");
    context = *made;
  }
  ~BenchFiles() { fs::remove_all(data); }
};

// One database per program: it is owned by whoever opens it first.
BenchFiles& files() {
  // Built on the first call, by whichever benchmark runs first, and destroyed at normal program
  // exit, which removes the folder with the PDFs in it.
  static BenchFiles shared;
  return shared;
}

void BM_PdfReadPagesAgainstPdftotext(benchmark::State& state) {
  auto& context = files().context;
  const fs::path pdf = context->files_root / "hundred.pdf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before either reader opens it.
  std::ofstream(pdf, std::ios::binary) << text_pages(100);
  const std::string pdftotext = "pdftotext -enc UTF-8 '" + pdf.string() + "' - > /dev/null";

  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // Offsets 0, 20, 40, 60 and 80 cover all 100 pages, so both sides read the same text. Their
    // side also pays for starting a shell and a process in each iteration.
    for (int offset = 0; offset < 100; offset += 20) {
      auto read = morvane::documents::pdf_read_pages(*context, {},
                                                     {{"path", pdf.string()}, {"offsetPages", offset}, {"limitPages", 20}});
      morvane::bench::check(read, "pdf_read_pages");
      benchmark::DoNotOptimize(read);
    }
    ours += seconds_since(start);
    start = std::chrono::steady_clock::now();
    if (std::system(pdftotext.c_str()) != 0) morvane::bench::fail("pdftotext failed");
    theirs += seconds_since(start);
  }
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["pdftotext_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  // Both sums run over all iterations, so the count cancels out: 0.3 s against 0.2 s gives 1.5.
  // This ratio is only reported, while the far-page benchmark fails above its limit.
  state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_PdfReadPagesAgainstPdftotext)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PdfReadFarPagesAgainstPdftotext(benchmark::State& state) {
  auto& context = files().context;
  const fs::path pdf = context->files_root / "five-thousand.pdf";
  std::ofstream(pdf, std::ios::binary) << text_pages(5000);
  // -f and -l count from 1 and include both ends, so 2001 to 2020 is 20 pages, the same ones that
  // follow the 2,000 skipped by offsetPages.
  const std::string pdftotext = "pdftotext -enc UTF-8 -f 2001 -l 2020 '" + pdf.string() + "' - > /dev/null";
  const auto totals = morvane::bench::time_against(
      state,
      [&] {
        auto read = morvane::documents::pdf_read_pages(
            *context, {}, {{"path", pdf.string()}, {"offsetPages", 2000}, {"limitPages", 20}});
        morvane::bench::check(read, "pdf_read_pages");
        // A window that came back short would make our time look better than it is, so the page
        // count is checked in each round.
        if (read->at("structuredContent").at("pages").size() != 20) morvane::bench::fail("not 20 pages");
      },
      [&] {
        if (std::system(pdftotext.c_str()) != 0) morvane::bench::fail("pdftotext failed");
      });
  state.counters["pdftotext_ms"] = totals.theirs * 1000 / totals.rounds;
  state.counters["ratio"] = totals.ratio();
  if (totals.ratio() > 1.5) {
    morvane::bench::fail("reading 20 far pages takes " + std::to_string(totals.ratio()) + " times pdftotext's time, goal 1.5");
  }
}
// UseManualTime takes the reported time from what is set on the state in each iteration, not from
// the library's own clock. The benchmark has no loop over the state itself and hands it to
// time_against.
BENCHMARK(BM_PdfReadFarPagesAgainstPdftotext)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
