// The archive tools against bsdtar on the same 4,000-file, 60 MiB folder in
// the same run, each into a fresh destination: creating a ZIP, listing it,
// and extracting a TAR.GZ of it. The goal: each takes at most 1.5 times
// bsdtar's wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/open_database.hpp"
#include "documents/archives/archive_operation.hpp"
#include "file_access/file_access_context.hpp"

#include "archive_bench_data.hpp"
#include "bench_check.hpp"
#include "bench_clock.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;
using bench::seconds_since;
namespace fs = std::filesystem;

constexpr int kFiles = 4000;
// Integer division drops the remainder: 62,914,560 / 4,000 gives 15,728 bytes a file, so the whole
// tree holds 62,912,000 bytes, 2,560 short of 60 MiB.
constexpr std::size_t kFileBytes = 60 * 1024 * 1024 / kFiles;
constexpr double kGoal = 1.5;

const fs::path& folder() { return bench::bench_folder("archive-bsdtar"); }

const fs::path& tree() {
  // Built on the first call only, so call it before a clock starts. Each subfolder takes 100
  // files: file 250 goes to d2/f250.txt, and the last, 3999, to d39.
  static const fs::path path = [] {
    const fs::path root = folder() / "tree";
    for (int i = 0; i < kFiles; ++i) {
      const fs::path sub = root / ("d" + std::to_string(i / 100));
      fs::create_directories(sub);
      std::ofstream(sub / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << bench::varied_rows(i, kFileBytes);
    }
    return root;
  }();
  return path;
}

struct Tools {
  // Both optionals are filled in the constructor's body, the database first because the context is
  // made from it. Members are destroyed in reverse order, so the context goes before the database
  // handle.
  std::optional<db::DbHandle> db;
  std::optional<file_access::FileAccessContext> context;
  std::vector<file_access::TemporaryFileAccessGrant> grants{
      {folder().string(), "folder", file_access::FileAccessTier::Write}};

  Tools() {
    auto opened = db::open_database(folder() / "bench.sqlite");
    bench::check(opened, "open database");
    db = *opened;
    auto made = file_access::ensure_internal_file_folders(folder() / "data", *db);
    bench::check(made, "file folders");
    context = *made;
  }

  // A failed operation aborts the program, so no total ever includes the time of a run that
  // stopped early.
  void run(std::string_view tool, const nlohmann::json& arguments) {
    auto done = documents::run_archive_operation(*context, grants, true, tool, arguments);
    bench::check(done, std::string(tool).c_str());
  }
};

// One database per program: it is owned by whoever opens it first.
Tools& shared_tools() {
  static Tools tools;
  return tools;
}

// Waits for the command to end. The measured time of bsdtar therefore includes starting the shell,
// and a non-zero exit status aborts.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) bench::fail("failed: " + command);
}

// Times ours and bsdtar's side `rounds` times, each after `prepare`; the
// ratio of the sums is the figure.
void compare(benchmark::State& state, const std::string& what, const std::function<void(int)>& ours, const std::function<std::string(int)>& theirs,
             const std::function<void(int)>& tidy) {
  double our_total = 0, their_total = 0;
  int round = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ours(round);
    const double our_time = seconds_since(start);
    // The command is built between the two timed spans, so whatever `theirs` prepares, such as a
    // destination folder, is charged to neither side.
    const std::string command = theirs(round);
    start = std::chrono::steady_clock::now();
    shell(command);
    const double their_time = seconds_since(start);
    our_total += our_time;
    their_total += their_time;
    // Only our time becomes the benchmark's own figure; bsdtar's mean is shown as a counter.
    // `tidy` runs after both clocks have been read and gets the same round number as the two
    // sides, hence the increment last.
    state.SetIterationTime(our_time);
    tidy(round);
    ++round;
  }
  // Long rounds weigh more than in a mean of ratios: ours 1 s and 3 s against 1 s and 2 s gives 4
  // / 3 = 1.33, where the mean of 1.0 and 1.5 would be 1.25.
  const double ratio = our_total / their_total;
  state.counters["bsdtar_s"] = their_total / round;
  state.counters["ratio"] = ratio;
  if (ratio > kGoal) {
    // Aborts the whole program, so benchmarks registered later do not run. A ratio of exactly 1.5
    // still passes.
    bench::fail(what + " takes " + std::to_string(ratio) + " times bsdtar's time (" + std::to_string(our_total / round) +
                " s against " + std::to_string(their_total / round) + " s), goal 1.5");
  }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void BM_CreateZipAgainstBsdtar(benchmark::State& state) {
  Tools& tools = shared_tools();
  // Taken before `compare`, so that writing the 4,000 files falls outside the timed rounds.
  const fs::path source = tree();
  compare(
      state, "creating a ZIP",
      [&](int round) {
        tools.run(documents::kArchiveCreateTool,
                  {{"destinationPath", (folder() / ("ours-" + std::to_string(round) + ".zip")).string()},
                   {"sources", {source.string()}}});
      },
      [&](int round) {
        // With -a bsdtar picks the format from the .zip suffix. Changing to the parent folder
        // first stores the entries as tree/... instead of under their full path.
        return "bsdtar -a -cf " + quoted(folder() / ("theirs-" + std::to_string(round) + ".zip")) + " -C " +
               quoted(source.parent_path()) + " tree";
      },
      [&](int round) {
        fs::remove(folder() / ("ours-" + std::to_string(round) + ".zip"));
        fs::remove(folder() / ("theirs-" + std::to_string(round) + ".zip"));
      });
}
BENCHMARK(BM_CreateZipAgainstBsdtar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Makes an archive of the tree once per name and remembers its path; the suffix of the name tells
// the format wanted. The returned reference stays valid as more archives are added, because
// std::map does not move its elements.
const fs::path& made(const std::string& name) {
  static std::map<std::string, fs::path> archives;
  auto found = archives.find(name);
  if (found != archives.end()) return found->second;
  Tools& tools = shared_tools();
  const fs::path path = folder() / name;
  tools.run(documents::kArchiveCreateTool, {{"destinationPath", path.string()}, {"sources", {tree().string()}}});
  return archives[name] = path;
}

void BM_ListZipAgainstBsdtar(benchmark::State& state) {
  Tools& tools = shared_tools();
  // Made before the rounds start, so creating the archive is not part of the listing time. Listing
  // leaves nothing in the folder, which is why the last callback is empty.
  const fs::path archive = made("listed.zip");
  compare(
      state, "listing a ZIP", [&](int) { tools.run(documents::kArchiveListTool, {{"path", archive.string()}, {"limit", 200}}); },
      [&](int) { return "bsdtar -tf " + quoted(archive) + " >/dev/null"; }, [](int) {});
}
BENCHMARK(BM_ListZipAgainstBsdtar)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExtractTarGzAgainstBsdtar(benchmark::State& state) {
  Tools& tools = shared_tools();
  const fs::path archive = made("extracted.tar.gz");
  const auto ours = [](int round) { return folder() / ("ours-" + std::to_string(round)); };
  const auto theirs = [](int round) { return folder() / ("theirs-" + std::to_string(round)); };
  compare(
      state, "extracting a TAR.GZ",
      [&](int round) {
        tools.run(documents::kArchiveExtractTool, {{"path", archive.string()}, {"destinationPath", ours(round).string()}});
      },
      [&](int round) {
        // bsdtar changes into the folder given to -C and needs it to exist. Our tool is given a
        // path that does not exist yet.
        fs::create_directories(theirs(round));
        return "bsdtar -xf " + quoted(archive) + " -C " + quoted(theirs(round));
      },
      [&](int round) {
        fs::remove_all(ours(round));
        fs::remove_all(theirs(round));
      });
}
BENCHMARK(BM_ExtractTarGzAgainstBsdtar)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
