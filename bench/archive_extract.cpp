// Extracting a 4,000-entry, 60 MiB deflate ZIP through run_archive_operation
// against `unzip -q -d` of the same file, each into a fresh folder, in the
// same run. The goal: ours takes at most 1.5 times unzip's wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/open_database.hpp"
#include "documents/archives/archive_operation.hpp"
#include "documents/archives/archive_writing.hpp"
#include "file_access/file_access_context.hpp"

#include "archive_bench_data.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "bench_clock.hpp"

namespace {

using morvane::bench::seconds_since;

using namespace morvane;

constexpr int kEntries = 4000;
// Rounded down to 15,728 bytes an entry.
constexpr std::size_t kEntryBytes = 60 * 1024 * 1024 / kEntries;
constexpr double kGoal = 1.5;

const std::filesystem::path& folder() { return bench::bench_folder("archive"); }

const std::string& archive_path() {
  static const std::string path = [] {
    std::vector<documents::ArchiveEntry> entries;
    for (int i = 0; i < kEntries; ++i) {
      std::string data = bench::varied_rows(i, kEntryBytes);
      // Read before the move below: braced initialisers are evaluated left to right, so calling
      // data.size() in the third place would ask a string already moved from.
      const std::uint64_t size = data.size();
      entries.push_back({"d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt", std::move(data), size});
    }
    auto bytes = documents::write_archive(entries, documents::ArchiveFormat::Zip);
    bench::check(bytes, "write archive");
    const std::string file = (folder() / "bench.zip").string();
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before its path is handed to either extractor.
    std::ofstream(file, std::ios::binary) << *bytes;
    return file;
  }();
  return path;
}

void BM_ExtractAgainstUnzip(benchmark::State& state) {
  auto db = db::open_database(folder() / "bench.sqlite");
  bench::check(db, "open database");
  auto context = file_access::ensure_internal_file_folders(folder() / "data", *db);
  bench::check(context, "file folders");
  const std::vector<file_access::TemporaryFileAccessGrant> grants{
      {folder().string(), "folder", file_access::FileAccessTier::Write}};
  // Building the archive here, ahead of the loop, keeps compressing 4,000 entries out of the
  // timing.
  const std::string archive = archive_path();
  double ours = 0, unzip = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string mine = (folder() / ("ours-" + std::to_string(round))).string();
    const std::string theirs = (folder() / ("unzip-" + std::to_string(round))).string();
    // Both names are already formed, so the count can go up here; after the loop it equals the
    // number of rounds and divides the total below. Round 0 extracts into ours-0 and unzip-0.
    ++round;
    auto start = std::chrono::steady_clock::now();
    auto done = documents::run_archive_operation(*context, grants, true, documents::kArchiveExtractTool,
                                                 {{"path", archive}, {"destinationPath", mine}});
    // The clock is read before the result is checked, so only the extraction itself is counted.
    const double our_time = seconds_since(start);
    bench::check(done, "extract");
    start = std::chrono::steady_clock::now();
    // unzip creates the destination folder itself, and its time includes starting the shell.
    if (std::system(("unzip -q '" + archive + "' -d '" + theirs + "'").c_str()) != 0) bench::fail("unzip failed");
    const double their_time = seconds_since(start);
    ours += our_time;
    unzip += their_time;
    state.SetIterationTime(our_time);
    // Both trees are removed once the clocks are read, so at most one pair of extracted copies
    // takes up disk space.
    std::filesystem::remove_all(mine);
    std::filesystem::remove_all(theirs);
  }
  const double ratio = ours / unzip;
  state.counters["unzip_s"] = unzip / round;
  state.counters["ratio"] = ratio;
  // The ratio is that of the summed times over all rounds; above the goal the program aborts
  // instead of reporting a slow figure.
  if (ratio > kGoal) bench::fail("extraction takes " + std::to_string(ratio) + " times unzip's time, goal 1.5");
}
BENCHMARK(BM_ExtractAgainstUnzip)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
