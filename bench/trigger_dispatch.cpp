// A test firing of a trigger bound to ten Start→Stop processes, against ten
// starts of the same processes from a conversation, both through the command
// dispatcher: what trigger events, claims and the seed message add around
// the hidden-thread launch. The goal is a ratio of at most 2.0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/shutdown_storage.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "dispatch_call.hpp"
#include "commands/conversation_commands.hpp"
#include "commands/process_commands.hpp"
#include "commands/trigger_commands.hpp"
#include "db/db_facade.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/runtime.hpp"

namespace {

using namespace morvane;
using Tree = nlohmann::json;

// Sets up one trigger, ten bound processes and one conversation through dispatcher commands, then
// times two ways of starting the same processes in each iteration. One way is a single
// test_trigger call, the other is ten start_process_run_from_thread calls. After each half the
// storage is polled until no run is active, so neither half meets the other's leftovers. The two
// sums of seconds give the ratio that decides whether the benchmark is reported as an error.
constexpr int kProcesses = 10;
constexpr double kMostRatio = 2.0;

// Turns a failed command into a failed benchmark, so callers can read fields from the result
// without checking it. Parsing the answer is part of the time in both halves.
Tree call(app::Dispatcher& dispatcher, std::string command, Tree args) {
  const app::Answer answer = bench::dispatch_call(dispatcher, std::move(command), std::move(args));
  if (!answer.ok) bench::fail(answer.json);
  return Tree::parse(answer.json);
}

// Waits outside the timing until every run has ended, so that each round
// finds the processes idle.
void wait_idle(const db::DbHandle& db) {
  for (;;) {
    // Each poll reads in a transaction of its own and so sees runs that ended since the last one.
    // Any status but completed or failed counts as active, and there is no time limit.
    auto active = db::db_read(db, "bench.idle", "bench", [](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto n = tx.query_int64("SELECT COUNT(*) FROM process_runs WHERE status NOT IN ('completed', 'failed')");
      if (!n) return std::unexpected(n.error().message);
      return *n;
    });
    bench::check(active, "active runs");
    if (*active == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

template <class Step>
double seconds_of(Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TestTriggerAgainstThreadStarts(benchmark::State& state) {
  const auto folder = bench::bench_folder("trigger-dispatch");
  async::Runtime runtime{async::RuntimeOptions{2, 4}};
  auto built = app::build_app_state(folder / "data", runtime, platform::make_memory_credential_store());
  bench::check(built, "application state");

  app::CommandTable table;
  commands::register_conversation_commands(table);
  commands::register_process_commands(table);
  commands::register_trigger_commands(table);
  // The table is moved into the dispatcher, so every command must be registered before this line.
  app::Dispatcher dispatcher(std::move(table), runtime, app::AppHandle());
  // The dispatcher gets a clone, while built stays here for the storage polls and the shutdown.
  dispatcher.manage(app::clone_app_state(*built));

  // The edge refers to both nodes by id, so an id has to change in both places.
  const Tree board = {
      {"nodes",
       {{{"id", "terminal-start"}, {"type", "terminal"}, {"label", "Start"}, {"x", 0}, {"y", 0}},
        {{"id", "terminal-stop"}, {"type", "terminal"}, {"label", "Stop"}, {"x", 0}, {"y", 0}}}},
      {"edges",
       {{{"id", "e1"}, {"from", "terminal-start"}, {"to", "terminal-stop"}, {"fromAnchor", "out"}, {"toAnchor", "in"}}}}};
  const std::string trigger = call(dispatcher, "save_trigger",
                                   {{"input", {{"name", "Bench"}, {"kind", "event"}, {"config", {{"eventName", "x"}}}}}})["id"];
  std::vector<std::string> processes;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string id = call(dispatcher, "create_process_draft",
                                {{"input", {{"title", fmt::format("Flow {}", i)}, {"snapshot", board}}}})["id"];
    // The order matters: the draft supplies the id, and its version is saved before the trigger is
    // bound to it.
    call(dispatcher, "save_process_version", {{"id", id}});
    call(dispatcher, "bind_trigger_to_process",
         {{"input", {{"triggerId", trigger}, {"processId", id}, {"concurrencyPolicy", "queue"}}}});
    processes.push_back(id);
  }
  const std::string source = call(dispatcher, "create_conversation", Tree::object())["conversation"]["id"];

  double fired = 0;
  double started = 0;
  for (auto _ : state) {
    fired += seconds_of([&] {
      const Tree events = call(dispatcher, "test_trigger", {{"input", {{"triggerId", trigger}}}});
      // One event is expected for each bound process; a smaller number would make the firing look
      // cheaper than it is.
      if (events.size() != kProcesses) bench::fail("test firing: " + events.dump());
    });
    wait_idle(built->storage);
    started += seconds_of([&] {
      for (const auto& id : processes)
        call(dispatcher, "start_process_run_from_thread",
             {{"input", {{"sourceThreadId", source}, {"processId", id}}}});
    });
    // Also leaves nothing running when the last iteration ends and the shutdown follows.
    wait_idle(built->storage);
  }
  state.counters["trigger_ms"] = fired * 1000 / state.iterations();
  state.counters["threads_ms"] = started * 1000 / state.iterations();
  // A ratio of sums, not a mean of ratios: 0.5 s fired against 0.25 s started gives 2.0, which
  // still passes because the test below is strict.
  state.counters["ratio"] = fired / started;
  if (fired / started > kMostRatio) state.SkipWithError("the test firing costs more than twice the thread starts");
  // Storage shutdown is handed the runtime, so the runtime is stopped only afterwards.
  app::shutdown_storage(runtime, *built);
  runtime.stop();
}

// Real time is used because work on the runtime's threads wouldn't show in this thread's CPU time.
// The row's own time includes both halves and the waits; the counters separate them.
BENCHMARK(BM_TestTriggerAgainstThreadStarts)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
