// Start of `morvane --headless` to its first answer (get_settings), with an
// existing data folder and with a new one, beside sqlite3 opening the same
// database and answering one query. Each iteration is one process started
// and answered; its exit is not timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/child_process.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using morvane::app::testing::ChildProcess;
using morvane::app::testing::kBound;
using morvane::app::testing::kProgram;
using morvane::app::testing::program_env;
using Clock = std::chrono::steady_clock;

constexpr const char* kSqlite3 = "/usr/bin/sqlite3";

// Seconds from the start of the program to its first answer.
double start_to_first_answer(const std::filesystem::path& home) {
  const auto started = Clock::now();
  ChildProcess child(kProgram, {"--headless"}, program_env(home));
  child.write(R"({"id":1,"cmd":"get_settings","args":{}})"
              "\n");
  auto line = child.read_line(kBound);
  const auto answered = Clock::now();
  if (!line || line->find(R"("ok":true)") == std::string::npos) morvane::bench::fail("no answer to get_settings");
  child.close_stdin();
  if (child.wait_exit(kBound) != 0) morvane::bench::fail("the program did not end cleanly");
  return std::chrono::duration<double>(answered - started).count();
}

// A data folder the program has made and used once.
const std::filesystem::path& existing_home() {
  static const std::filesystem::path home = [] {
    auto path = morvane::bench::bench_folder("headless-start") / "existing";
    std::filesystem::create_directories(path);
    start_to_first_answer(path);
    return path;
  }();
  return home;
}

void BM_HeadlessStartExistingDataFolder(benchmark::State& state) {
  const auto& home = existing_home();
  for (auto _ : state) state.SetIterationTime(start_to_first_answer(home));
}
BENCHMARK(BM_HeadlessStartExistingDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_HeadlessStartNewDataFolder(benchmark::State& state) {
  const auto root = morvane::bench::bench_folder("headless-start") / "new";
  int run = 0;
  for (auto _ : state) {
    const auto home = root / std::to_string(run++);
    std::filesystem::create_directories(home);
    state.SetIterationTime(start_to_first_answer(home));
    std::filesystem::remove_all(home);
  }
}
BENCHMARK(BM_HeadlessStartNewDataFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// What the start is measured against: a program that only opens the same
// database (parsing its schema) and answers.
void BM_Sqlite3OpensTheSameDatabase(benchmark::State& state) {
  const auto database = (existing_home() / "com.morvane.desktop" / "morvane-v05.sqlite").string();
  for (auto _ : state) {
    const auto started = Clock::now();
    ChildProcess child(kSqlite3, {database, "select count(*) from sqlite_master;"}, {});
    auto line = child.read_line(kBound);
    const auto answered = Clock::now();
    if (!line) morvane::bench::fail("sqlite3 did not answer");
    if (child.wait_exit(kBound) != 0) morvane::bench::fail("sqlite3 failed");
    state.SetIterationTime(std::chrono::duration<double>(answered - started).count());
  }
}
BENCHMARK(BM_Sqlite3OpensTheSameDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
