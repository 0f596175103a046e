// Start of `morvane --headless` to its first answer (get_settings), with an
// existing data folder and with a new one, beside sqlite3 opening the same
// database and answering one query, apart and in alternated rounds. Each
// iteration is one process started and answered; its exit is not timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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

// Seconds from the start of sqlite3 on the same database, parsing its
// schema for one query, to its answer: what the start is measured against.
double sqlite3_to_first_answer(const std::filesystem::path& home) {
  const auto database = (home / "com.morvane.desktop" / "morvane-v05.sqlite").string();
  const auto started = Clock::now();
  ChildProcess child(kSqlite3, {database, "select count(*) from sqlite_master;"}, {});
  auto line = child.read_line(kBound);
  const auto answered = Clock::now();
  if (!line) morvane::bench::fail("sqlite3 did not answer");
  if (child.wait_exit(kBound) != 0) morvane::bench::fail("sqlite3 failed");
  return std::chrono::duration<double>(answered - started).count();
}

void BM_Sqlite3OpensTheSameDatabase(benchmark::State& state) {
  const auto& home = existing_home();
  for (auto _ : state) state.SetIterationTime(sqlite3_to_first_answer(home));
}
BENCHMARK(BM_Sqlite3OpensTheSameDatabase)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The two starts in alternated rounds on the existing data folder, so that a
// change in the machine's load falls on both; medians and their ratio.
void BM_HeadlessStartBesideSqlite3(benchmark::State& state) {
  const auto& home = existing_home();
  for (auto _ : state) {
    std::vector<double> program, sqlite3, ratios;
    for (int round = 0; round < state.range(0); ++round) {
      program.push_back(start_to_first_answer(home));
      sqlite3.push_back(sqlite3_to_first_answer(home));
      ratios.push_back(program.back() / sqlite3.back());
    }
    state.SetIterationTime(median(program));
    state.counters["program_ms"] = median(program) * 1e3;
    state.counters["sqlite3_ms"] = median(sqlite3) * 1e3;
    state.counters["ratio"] = median(program) / median(sqlite3);
    state.counters["median_round_ratio"] = median(ratios);
  }
}
BENCHMARK(BM_HeadlessStartBesideSqlite3)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
