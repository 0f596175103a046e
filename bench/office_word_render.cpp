// "internal.word.render" of a 10-page DOCX through run_office_com_operation
// (sandbox, helper, UNO) against `soffice --headless --convert-to pdf` with a
// fresh profile, in the same run. The goal: at most 1.3 times its time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/open_database.hpp"
#include "documents/office/libreoffice/office_runner.hpp"
#include "file_access/file_access_context.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "bench_clock.hpp"

namespace {

using morvane::bench::seconds_since;

using namespace morvane;
namespace fs = std::filesystem;

// The failure message at the end repeats this number as text, so the two have to be changed
// together.
constexpr double kGoal = 1.3;

const fs::path& folder() { return bench::bench_folder("office-render"); }

void BM_WordRenderAgainstConvertTo(benchmark::State& state) {
  auto db = db::open_database(folder() / "bench.sqlite");
  bench::check(db, "open database");
  auto context = file_access::ensure_internal_file_folders(folder() / "data", *db);
  bench::check(context, "file folders");
  const std::vector<file_access::TemporaryFileAccessGrant> grants{
      {folder().string(), "folder", file_access::FileAccessTier::Write}};
  std::string content;
  // 520 short paragraphs are meant to fill the ten pages, about 52 to a page.
  for (int i = 0; i < 520; ++i) content += "Paragraph " + std::to_string(i) + " of the benchmark document.\n";
  // The document is made by the program's own create operation, ahead of the loop, so its cost is
  // in neither figure.
  auto created = documents::run_office_com_operation(*context, grants, "word", "internal.word.create",
                                                     {{"content", content}});
  bench::check(created, "create the document");
  const fs::path docx = folder() / "ten.docx";
  // Both sides read this copy. Overwriting lets a file left by an earlier run be replaced instead
  // of making the copy fail.
  fs::copy_file(created->value["outputPath"].get<std::string>(), docx, fs::copy_options::overwrite_existing);
  double ours = 0, theirs = 0;
  int rounds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto rendered =
        documents::run_office_com_operation(*context, grants, "word", "internal.word.render", {{"path", docx.string()}});
    // The clock is read before the result is checked, so the check is not charged to the render.
    const double our_time = seconds_since(start);
    bench::check(rendered, "render");
    // Each round gets a folder of its own, profile-0, profile-1 and so on, so soffice sets up a
    // new profile every time and that work counts in its figure.
    const fs::path profile = folder() / ("profile-" + std::to_string(rounds));
    start = std::chrono::steady_clock::now();
    const std::string command = "/usr/lib/libreoffice/program/soffice --headless --norestore "
                                "-env:UserInstallation=file://" + profile.string() + " --convert-to pdf --outdir '" +
                                folder().string() + "' '" + docx.string() + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) bench::fail("soffice --convert-to failed");
    const double their_time = seconds_since(start);
    // Removed only after the time is taken, so the clean-up is not charged to soffice.
    fs::remove_all(profile);
    ours += our_time;
    theirs += their_time;
    ++rounds;
    // Only the render's time is reported as the benchmark's own; the conversion's mean appears in
    // the "convert_to_s" counter.
    state.SetIterationTime(our_time);
  }
  // The ratio is taken over the sums, not averaged per round: 6 s against 5 s gives 1.2 and
  // passes, 7 s against 5 s gives 1.4 and fails.
  const double ratio = ours / theirs;
  state.counters["convert_to_s"] = theirs / rounds;
  state.counters["ratio"] = ratio;
  if (ratio > kGoal) bench::fail("rendering takes " + std::to_string(ratio) + " times soffice's time, goal 1.3");
}
// Manual time is needed because each iteration runs both programs, and the library's own clock
// would count them together.
BENCHMARK(BM_WordRenderAgainstConvertTo)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
