// Listing 200 skills of 20 files each with SkillService::list_skills against
// `find ROOT -type f` plus `sha256sum ROOT/*/SKILL.md` of the same folder,
// in the same run: every turn lists the skills. The goal: ours takes at most
// 1.5 times the two commands' wall time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/open_database.hpp"
#include "skills/skills.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "bench_clock.hpp"

namespace {

using morvane::bench::seconds_since;

using namespace morvane;

// Generates a folder of skills and times the service's listing of it in turn with a shell command
// over the same files. The service is created first because it supplies the root that write_skills
// fills. Only the listing's time is handed to the library, while both totals are kept for the
// ratio, which is checked once after the loop.
constexpr int kSkills = 200;
constexpr int kFilesPerSkill = 20;
constexpr double kGoal = 1.5;

const std::filesystem::path& folder() { return bench::bench_folder("skills"); }

void write_skills(const std::filesystem::path& root) {
  for (int i = 0; i < kSkills; ++i) {
    const auto skill = root / ("skill-" + std::to_string(i));
    std::filesystem::create_directories(skill / "scripts");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything lists it.
    std::ofstream(skill / "SKILL.md") << "---\nname: \"Skill " << i << "\"\ndescription: \"Does task " << i
                                      << "\"\n---\n# Steps\n" << std::string(2000, 'x') << "\n";
    // Starts at 1 because SKILL.md is the first of the 20 files. Odd numbers go to scripts (10
    // files) and even ones beside SKILL.md (9 files).
    for (int f = 1; f < kFilesPerSkill; ++f) {
      std::ofstream(skill / (f % 2 ? "scripts" : ".") / ("file-" + std::to_string(f) + ".txt")) << "content " << f;
    }
  }
}

void BM_ListSkillsAgainstFindAndSha256sum(benchmark::State& state) {
  auto db = db::open_database(folder() / "bench.sqlite");
  bench::check(db, "open database");
  auto service = skills::ensure_skills_folder(folder() / "data", *db);
  bench::check(service, "skills folder");
  write_skills(service->root);
  const std::string root = service->root.string();
  // The glob stays outside the quotes so that the shell expands it, and && makes a failure of
  // either command the result of the whole.
  const std::string command =
      "find '" + root + "' -type f > /dev/null && sha256sum '" + root + "'/*/SKILL.md > /dev/null";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto listed = service->list_skills();
    // Read before the checks, so they do not count as listing time.
    const double our_time = seconds_since(start);
    bench::check(listed, "list skills");
    // The count must match exactly, so the root may hold no skills besides the generated ones.
    if (listed->size() != kSkills) bench::fail("not every skill was listed");
    start = std::chrono::steady_clock::now();
    // This time includes starting the shell and both commands.
    if (std::system(command.c_str()) != 0) bench::fail("find or sha256sum failed");
    theirs += seconds_since(start);
    ours += our_time;
    state.SetIterationTime(our_time);
  }
  const double ratio = ours / theirs;
  state.counters["commands_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = ratio;
  if (ratio > kGoal) bench::fail("listing takes " + std::to_string(ratio) + " times the commands' time, goal 1.5");
}
BENCHMARK(BM_ListSkillsAgainstFindAndSha256sum)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
