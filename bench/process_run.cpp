// Ten process nodes in a row, each one model turn that the fake provider
// answers at once, from the launch to the run's "completed" progress event,
// beside ten one-turn chat runs on the same fake in the same program: what
// the runner adds around the engine. The goal is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_folder.hpp"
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
    server.set_responder([](const morvane::testing::RecordedRequest&) -> std::optional<ScriptedResponse> {
      return ScriptedResponse::json(200, morvane::testing::responses_reply(std::string("Done")).dump());
    });
    program.value("save_model_settings", {{"input",
                                           {{"expectedRevision", 0},
                                            {"modelEndpoints", json::array({morvane::app::testing::fake_endpoint(server)})},
                                            {"activeModelEndpointId", "ep-1"}}}});
    thread = program.value("create_conversation")["conversation"]["id"];
    json nodes = json::array({{{"id", "terminal-start"}, {"type", "terminal"}, {"label", "Start"}, {"x", 0}, {"y", 0}}});
    json edges = json::array();
    std::string from = "terminal-start";
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = "N" + std::to_string(i);
      nodes.push_back({{"id", id},
                       {"type", "process"},
                       {"label", id},
                       {"x", 0},
                       {"y", 0},
                       {"processSettings",
                        {{"description", "Step " + id},
                         {"mcpConfig", {{"mode", "blacklist"}}},
                         {"a2aConfig", {{"mode", "blacklist"}}}}}});
      edges.push_back({{"id", "e" + id}, {"from", from}, {"to", id}, {"fromAnchor", "out"}, {"toAnchor", "in"}});
      from = id;
    }
    nodes.push_back({{"id", "terminal-stop"}, {"type", "terminal"}, {"label", "Stop"}, {"x", 0}, {"y", 0}});
    edges.push_back({{"id", "end"}, {"from", from}, {"to", "terminal-stop"}, {"fromAnchor", "out"}, {"toAnchor", "in"}});
    process = program.value("create_process_draft",
                            {{"input", {{"title", "Chain"}, {"snapshot", {{"nodes", nodes}, {"edges", edges}}}}}})["id"];
    program.value("save_process_version", {{"id", process}});
  }
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void BM_ProcessTenNodes(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    const json started = s.program.value(
        "start_process_run", {{"input", {{"workspaceThreadId", s.thread}, {"processId", s.process}}}});
    const std::string run_id = started["run"]["id"];
    const json end = s.program.wait_event("process-run-progress", [&](const json& p) {
      return p["runId"] == run_id && (p["status"] == "completed" || p["status"] == "failed");
    });
    if (end["status"] != "completed") morvane::bench::fail("process run: " + end.dump());
  }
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

}  // namespace

BENCHMARK_MAIN();
