// One quality test of a one-turn process node, answered at once by the fake
// provider, from `run_quality_node_step` to its answer (the state of the
// completed run), beside `start_process_run` of the same node as a
// Start -> node -> Stop process up to its "completed" progress event, in the
// same program: what the single-node test adds around the node. The goal is
// a ratio of at most 1.3.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "fake_model.hpp"
#include "headless_program.hpp"

namespace {

using nlohmann::json;
using morvane::bench::HeadlessProgram;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;

// Drives a headless program through its commands to time one process node in two ways. A shared
// Setup holds the fake provider, the program, a conversation and a saved process, and all cases
// use it. quality_seconds gets the finished state as the answer to its command, while run_seconds
// starts a run and then waits for its closing event. Two cases time each way alone; the third runs
// them in turn, adds up their seconds and compares the sums.
constexpr double kMostRatio = 1.3;
// Rounds of each kind within one iteration, and the divisor that turns the sums into means.
constexpr int kRounds = 20;

// Members are built in the order written, so home is ready when program takes it. They are
// destroyed in reverse, so the program goes before the provider it calls.
struct Setup {
  std::filesystem::path home = morvane::bench::bench_folder("quality-node-step");
  FakeProviderServer server;
  HeadlessProgram program{home};
  std::string thread;
  std::string process;

  Setup() {
    // The provider's answer and the model settings are in place before the constructor creates
    // anything that will run against them.
    morvane::bench::answer_done(server);
    morvane::bench::save_fake_model(program, server);
    thread = program.value("create_conversation")["conversation"]["id"];
    const json terminal = {{"type", "terminal"}, {"x", 0}, {"y", 0}};
    // Both ends start as copies of the same terminal, and update then adds the id and label that
    // set them apart.
    json start = terminal, stop = terminal;
    start.update({{"id", "terminal-start"}, {"label", "Start"}});
    stop.update({{"id", "terminal-stop"}, {"label", "Stop"}});
    const json node = {{"id", "N"},
                       {"type", "process"},
                       {"label", "N"},
                       {"x", 0},
                       {"y", 0},
                       {"processSettings",
                        {{"description", "Step N"}, {"mcpConfig", {{"mode", "blacklist"}}}, {"a2aConfig", {{"mode", "blacklist"}}}}}};
    const auto edge = [](const std::string& id, const std::string& from, const std::string& to) {
      return json{{"id", id}, {"from", from}, {"to", to}, {"fromAnchor", "out"}, {"toAnchor", "in"}};
    };
    // In this JSON library a brace list becomes an object only when each element is a pair that
    // starts with a string. The nodes and edges are lists of objects, so they come out as arrays.
    process = program.value("create_process_draft",
                            {{"input",
                              {{"title", "One node"},
                               {"snapshot",
                                {{"nodes", {start, node, stop}},
                                 {"edges", {edge("e1", "terminal-start", "N"), edge("e2", "N", "terminal-stop")}}}}}}})["id"];
    program.value("save_process_version", {{"id", process}});
  }

  double quality_seconds() {
    const auto started = std::chrono::steady_clock::now();
    const json state = program.value(
        "run_quality_node_step", {{"input", {{"processId", process}, {"nodeId", "N"}, {"qualityStepId", "s1"}}}});
    // A run that did not complete is reported as a failure, so that an early error is not counted
    // as a fast pass.
    if (state["run"]["status"] != "completed") morvane::bench::fail("quality node step: " + state.dump());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  double run_seconds() {
    const auto started = std::chrono::steady_clock::now();
    // The answer to the start supplies the run's id, which the wait below needs to recognise its
    // own events.
    const json run = program.value("start_process_run", {{"input", {{"workspaceThreadId", thread}, {"processId", process}}}});
    const std::string run_id = run["run"]["id"];
    // Matching the id skips progress of other runs in the same program. "failed" also ends the
    // wait, so a broken run is reported by the next check and not waited on for a completion that
    // will not come.
    const json end = program.wait_event("process-run-progress", [&](const json& p) {
      return p["runId"] == run_id && (p["status"] == "completed" || p["status"] == "failed");
    });
    if (end["status"] != "completed") morvane::bench::fail("process run: " + end.dump());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

Setup& setup() {
  // Created on first use and kept until the program exits, so the cases share one database and one
  // saved process.
  static Setup shared;
  return shared;
}

void BM_QualityNodeStep(benchmark::State& state) {
  auto& s = setup();
  // The returned seconds are dropped because the library times the loop itself.
  for (auto _ : state) (void)s.quality_seconds();
}
BENCHMARK(BM_QualityNodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneNodeProcessRun(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) (void)s.run_seconds();
}
BENCHMARK(BM_OneNodeProcessRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternating rounds, so that both see the same database growth.
void BM_QualityStepAgainstProcessRun(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    double quality = 0, run = 0;
    for (int i = 0; i < kRounds; ++i) {
      quality += s.quality_seconds();
      run += s.run_seconds();
    }
    state.counters["quality_ms"] = quality * 1000 / kRounds;
    state.counters["run_ms"] = run * 1000 / kRounds;
    // Both sums cover the same number of rounds, so their quotient equals that of the means: 0.5 s
    // against 0.4 s is 25 ms against 20 ms, a ratio of 1.25, which passes.
    state.counters["ratio"] = quality / run;
    if (quality / run > kMostRatio)
      state.SkipWithError(fmt::format("a quality node step ({:.1f} ms) costs more than 1.3 times a one-node run "
                                      "({:.1f} ms)",
                                      quality * 1000 / kRounds, run * 1000 / kRounds)
                              .c_str());
  }
}
// The rounds inside the body do the repeating. The reported time is that of all 40 passes, so the
// means are found in the counters.
BENCHMARK(BM_QualityStepAgainstProcessRun)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
