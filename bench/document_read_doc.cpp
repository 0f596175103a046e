// Extracting the text of a 1.3 MB-text Word 97 document through
// run_basic_office_reader against antiword converting the same file, in the
// same run. The document is written once by LibreOffice from plain text.
// The goal: ours takes at most 1.5 times antiword's wall time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/open_database.hpp"
#include "documents/office/basic_readers.hpp"
#include "file_access/file_access_context.hpp"

#include "bench_against.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;

constexpr double kGoal = 1.5;
// 25 words of about 5.2 letters on average, with their spaces and the ".\n\n", make a paragraph of
// roughly 157 bytes; 8000 of them give about 1.26 million. That stays under the limitCharacters of
// 2,000,000 passed below, so the limit does not cut our side's work short.
constexpr int kParagraphs = 8000;

const std::filesystem::path& folder() { return bench::bench_folder("doc"); }

// The document is made on the first call and its path kept in the static, so later calls neither
// rewrite nor convert it.
const std::string& document_path() {
  static const std::string path = [] {
    const std::vector<std::string> words = {"the",    "quick",     "brown",   "fox",    "jumps",   "over",
                                            "lazy",   "dog",       "report",  "yearly", "revenue", "growth",
                                            "market", "analysis", "figures"};
    // A fixed seed, and a plain remainder instead of a library distribution, give the same text on
    // every run.
    std::mt19937 random(1);
    std::string text;
    for (int p = 0; p < kParagraphs; ++p) {
      for (int w = 0; w < 25; ++w) text += (w ? " " : "") + words[random() % words.size()];
      text += ".\n\n";
    }
    const std::filesystem::path plain = folder() / "long.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // soffice opens it.
    std::ofstream(plain, std::ios::binary) << text;
    // A profile of its own keeps a LibreOffice already open on the user's profile from taking over
    // the request. The output takes the input's stem: long.txt becomes long.doc.
    const std::string convert = "soffice '-env:UserInstallation=file://" + (folder() / "profile").string() +
                                "' --headless --convert-to doc --outdir '" + folder().string() + "' '" +
                                plain.string() + "' >/dev/null 2>&1";
    if (std::system(convert.c_str()) != 0) bench::fail("soffice could not write the document");
    return (folder() / "long.doc").string();
  }();
  return path;
}

void BM_ReadDocAgainstAntiword(benchmark::State& state) {
  auto db = db::open_database(folder() / "bench.sqlite");
  bench::check(db, "open database");
  auto context = file_access::ensure_internal_file_folders(folder() / "data", *db);
  bench::check(context, "file folders");
  const std::vector<file_access::TemporaryFileAccessGrant> grants{
      {folder().string(), "folder", file_access::FileAccessTier::Read, {}}};
  // Asked for before time_against, so the conversion falls in neither side's time.
  const std::string document = document_path();
  const std::string antiword = "antiword -m UTF-8.txt -w 0 '" + document + "' > /dev/null";
  const auto totals = bench::time_against(
      state,
      [&] {
        auto read = documents::run_basic_office_reader(*context, grants, "internal.document_basic.extract",
                                                       {{"path", document}, {"limitCharacters", 2'000'000}}, nullptr);
        bench::check(read, "extract");
      },
      [&] {
        if (std::system(antiword.c_str()) != 0) bench::fail("antiword failed");
      });
  state.counters["antiword_s"] = totals.theirs / totals.rounds;
  state.counters["ratio"] = totals.ratio();
  if (totals.ratio() > kGoal) bench::fail("reading takes " + std::to_string(totals.ratio()) + " times antiword's time, goal 1.5");
}
BENCHMARK(BM_ReadDocAgainstAntiword)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
