// Ten process nodes in a row, each one model turn that the fake provider
// answers at once, from the launch to the run's "completed" progress event,
// beside ten one-turn chat runs on the same fake in the same program: what
// the runner adds around the engine. The goal is a ratio of at most 1.5.
// Also the cost of one step of a 1,000-step chain against one of a 10-step
// chain: a step must not grow with the board (goal: at most twice).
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

constexpr int kRuns = 10;

struct Setup {
  std::filesystem::path home = morvane::bench::bench_folder("process-run");
  FakeProviderServer server;
  HeadlessProgram program{home};
  std::string thread;
  std::string process;

  Setup() {
    morvane::bench::answer_done(server);
    morvane::bench::save_fake_model(program, server);
    thread = program.value("create_conversation")["conversation"]["id"];
    process = chain(kRuns);
  }

  // A published process of `steps` process nodes in a row; its id. The
  // nodes go in by edit batches of 100: a request's values are capped.
  std::string chain(int steps) {
    const json terminals = {{{"id", "terminal-start"}, {"type", "terminal"}, {"label", "Start"}, {"x", 0}, {"y", 0}},
                            {{"id", "terminal-stop"}, {"type", "terminal"}, {"label", "Stop"}, {"x", 0}, {"y", 0}}};
    const std::string id = program.value(
        "create_process_draft",
        {{"input", {{"title", "Chain"}, {"snapshot", {{"nodes", terminals}, {"edges", json::array()}}}}}})["id"];
    std::string from = "terminal-start";
    int revision = 0;
    json commands = json::array();
    auto send = [&] {
      program.value("apply_process_edits", {{"request",
                                             {{"processId", id},
                                              {"baseRevision", revision},
                                              {"idempotencyKey", "chain-" + std::to_string(revision)},
                                              {"commands", commands}}}});
      ++revision;
      commands = json::array();
    };
    auto link = [&](const std::string& to) {
      commands.push_back({{"kind", "upsertEdge"},
                          {"edge", {{"id", "e" + to}, {"from", from}, {"to", to}, {"fromAnchor", "out"}, {"toAnchor", "in"}}}});
      from = to;
    };
    for (int i = 0; i < steps; ++i) {
      const std::string node = "N" + std::to_string(i);
      commands.push_back({{"kind", "upsertNode"},
                          {"node",
                           {{"id", node},
                            {"type", "process"},
                            {"label", node},
                            {"x", 0},
                            {"y", 0},
                            {"processSettings",
                             {{"description", "Step " + node},
                              {"mcpConfig", {{"mode", "blacklist"}}},
                              {"a2aConfig", {{"mode", "blacklist"}}}}}}}});
      link(node);
      if (commands.size() >= 200) send();
    }
    link("terminal-stop");
    send();
    program.value("save_process_version", {{"id", id}});
    return id;
  }

  // Seconds from the launch of one run of `chain_id` to its end.
  double run_seconds(const std::string& chain_id) {
    const auto start = std::chrono::steady_clock::now();
    const json started =
        program.value("start_process_run", {{"input", {{"workspaceThreadId", thread}, {"processId", chain_id}}}});
    const std::string run_id = started["run"]["id"];
    const json end = program.wait_event("process-run-progress", [&](const json& p) {
      return p["runId"] == run_id && (p["status"] == "completed" || p["status"] == "failed");
    });
    if (end["status"] != "completed") morvane::bench::fail("process run: " + end.dump());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void BM_ProcessTenNodes(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) (void)s.run_seconds(s.process);
}
BENCHMARK(BM_ProcessTenNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TenChatRuns(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const json sent = s.program.value(
          "send_message",
          {{"conversationId", s.thread}, {"content", "Go"}, {"runConfig", {{"streamingEnabled", false}}}});
      const json run = sent["activeRun"];
      s.program.wait_event("agent-progress", [&](const json& p) {
        return p["runId"] == run["id"] && (p["status"] == "completed" || p["status"] == "failed");
      });
    }
  }
}
BENCHMARK(BM_TenChatRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kShortChain = 10;
constexpr int kLongChain = 1000;
constexpr double kMostStepRatio = 2.0;

void BM_StepOfALongChain(benchmark::State& state) {
  auto& s = setup();
  const std::string short_chain = s.chain(kShortChain);
  const std::string long_chain = s.chain(kLongChain);
  for (auto _ : state) {
    double short_total = 0;
    for (int i = 0; i < 5; ++i) short_total += s.run_seconds(short_chain);
    const double short_step = short_total / (5 * kShortChain);
    const double long_step = s.run_seconds(long_chain) / kLongChain;
    state.counters["short_step_ms"] = short_step * 1000;
    state.counters["long_step_ms"] = long_step * 1000;
    state.counters["ratio"] = long_step / short_step;
    if (long_step / short_step > kMostStepRatio)
      state.SkipWithError(fmt::format("a step of the 1,000-step chain ({:.1f} ms) costs more than twice one of the "
                                      "10-step chain ({:.1f} ms)",
                                      long_step * 1000, short_step * 1000).c_str());
  }
}
BENCHMARK(BM_StepOfALongChain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
