// The run panel's two reads through the command dispatcher, on a plan of 13
// tasks and 500 events: get_delegation_plan_for_run, then
// list_delegation_events, against the same service calls made directly in
// the same run. The dispatcher's share (reading the arguments, the blocking
// pool, writing the answer) must stay within 1.3 times the direct calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/shutdown_storage.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "dispatch_call.hpp"
#include "commands/delegation_commands.hpp"
#include "db/db_facade.hpp"
#include "delegation/delegation.hpp"
#include "delegation/stored_reads.hpp"
#include "platform/memory_credential_store.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/spin_wait.hpp"

namespace {

using namespace morvane;
using Tree = nlohmann::json;

constexpr int kEvents = 500;
constexpr double kMostRatio = 1.3;
constexpr int kRounds = 50;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <class Step>
double seconds_per(int count, Step&& step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) step();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

delegation::NewDelegationTask new_task(std::optional<std::string> parent) {
  delegation::NewDelegationTask task;
  task.objective = "Read the files and report";
  task.assigned_capability_id = "local-agent:default";
  task.delegation_mode = "local";
  task.parent_task_id = std::move(parent);
  return task;
}

// Three children of the root with three children each (the most the limits
// allow), a thirteenth task stored beside them, and moves up to 500 events.
std::string seed_plan(const delegation::DelegationService& service) {
  auto plan = service.create_plan({"r1", std::nullopt, std::nullopt, "Bench the run panel"});
  bench::check(plan, "plan");
  auto roots = service.dispatch_tasks({plan->id, {new_task({}), new_task({}), new_task({})}});
  bench::check(roots, "root tasks");
  for (const auto& root : *roots) {
    bench::check(service.dispatch_tasks({plan->id, {new_task(root.id), new_task(root.id), new_task(root.id)}}),
                 "child tasks");
  }
  bench::check(db::db_write(service.db, "bench.seed", "bench",
                            [&](db::Transaction& tx) {
                              return tx.run("INSERT INTO delegation_tasks (id, plan_id, depth, objective, "
                                            "assigned_capability_id, delegation_mode, created_at, updated_at) "
                                            "VALUES ('t13', ?1, 1, 'o', 'local-agent:default', 'local', 'x', 'x')",
                                            plan->id);
                            }),
               "thirteenth task");
  auto sequence = delegation::read_latest_event_sequence(service.db, plan->id);
  bench::check(sequence, "sequence");
  for (std::int64_t i = 0; i < kEvents - 13; ++i) {
    bench::check(service.transition_task((*roots)[0].id, "running", std::nullopt, std::nullopt), "move");
  }
  return plan->id;
}

void BM_DelegationReadsThroughTheDispatcher(benchmark::State& state) {
  const auto folder = bench::bench_folder("delegation-commands");
  async::Runtime runtime{async::RuntimeOptions{2, 2}};
  auto built = app::build_app_state(folder / "data", runtime, platform::make_memory_credential_store());
  bench::check(built, "application state");
  const auto service = built->delegation;
  const std::string plan_id = seed_plan(service);

  app::CommandTable table;
  commands::register_delegation_commands(table);
  app::Dispatcher dispatcher(std::move(table), runtime, app::AppHandle());
  dispatcher.manage(app::clone_app_state(*built));

  const auto through_dispatcher = [&] {
    if (auto failed = bench::dispatch_call_failure(dispatcher, "get_delegation_plan_for_run",
                                                   {{"lookup", {{"rootRunId", "r1"}}}}))
      bench::fail("plan: " + *failed);
    if (auto failed = bench::dispatch_call_failure(dispatcher, "list_delegation_events",
                                                   {{"planId", plan_id}, {"afterSequence", 0}}))
      bench::fail("events: " + *failed);
  };
  // The very reads the two commands make.
  const auto direct_calls = [&] {
    auto snapshot = delegation::find_stored_plan_for_run(service, {std::string("r1"), std::nullopt, std::nullopt});
    bench::check(snapshot, "snapshot");
    bench::check(delegation::read_stored_event_page(service.db, plan_id, 0, 100), "events");
  };
  // The direct calls of a round run on the blocking pool, timed there: the
  // commands' bodies run on its threads, and the cores under them and under
  // this thread may differ in speed by more than the dispatcher costs.
  const auto direct_round = [&](int count) {
    double seconds = 0;
    async::HandOffSignal done;
    if (!runtime.blocking_pool().post([&] {
          seconds = seconds_per(count, direct_calls);
          done.post();
        }))
      bench::fail("the blocking pool refused the direct calls");
    done.wait(bench::kAnswerPoll);
    return seconds;
  };
  // Rounds alternate the two ways, so that a change in the machine's load
  // falls on both; the figures are the medians over the rounds.
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> dispatched, direct, ratios;
    for (int round = 0; round < kRounds; ++round) {
      dispatched.push_back(seconds_per(calls, through_dispatcher));
      direct.push_back(direct_round(calls));
      ratios.push_back(dispatched.back() / direct.back());
    }
    const double ratio = median(ratios);
    state.counters["dispatched_ms"] = median(dispatched) * 1000;
    state.counters["direct_ms"] = median(direct) * 1000;
    state.counters["ratio"] = ratio;
    if (ratio > kMostRatio) {
      // A skipped benchmark shows no counters: the figures go to the log.
      std::fprintf(stderr, "dispatched %.3f ms, direct %.3f ms, ratio %.2f (medians of %d rounds)\n",
                   median(dispatched) * 1000, median(direct) * 1000, ratio, kRounds);
      state.SkipWithError("the dispatcher costs more than 1.3 direct calls");
    }
  }
  app::shutdown_storage(runtime, *built);
  runtime.stop();
}

BENCHMARK(BM_DelegationReadsThroughTheDispatcher)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
