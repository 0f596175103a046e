// What a person waits for after Stop: from the stop of a run whose tool call
// is held to the answer of the next message, through the program. The held
// call is an MCP call the server never answers, beside a file search cut
// while it walks a large folder (the file tools' path), in the same run of
// the benchmark; the two should take about as long.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "headless_program.hpp"

namespace {

using nlohmann::json;
using morvane::bench::fail;
using morvane::bench::HeadlessProgram;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kFakeDir = MORVANE_BINARY_DIR "/tests/support";
const json kPlainRun = {{"streamingEnabled", false}};

ScriptedResponse call_reply(const std::string& capability, const json& arguments, const std::string& call_id) {
  const json call = morvane::testing::invoke_tool_call(call_id, capability, arguments);
  return ScriptedResponse::json(200, morvane::testing::responses_reply(std::nullopt, {call}).dump());
}

bool running_tool(const json& p) {
  return p["progressEvent"]["kind"] == "tool_call" && p["progressEvent"]["status"] == "running";
}

// The program with the endpoint, a read grant on a folder far larger than one
// search can walk at once, and the scripted MCP server in its "slow" mode.
struct Setup {
  explicit Setup(const fs::path& home) : program(home) {
    const fs::path big = home / "big";
    if (!fs::exists(big))
      for (int i = 0; i < 160; ++i)
        for (int j = 0; j < 160; ++j) fs::create_directories(big / ("d" + std::to_string(i)) / ("e" + std::to_string(j)));
    const json grant = {{"id", "grant-big"}, {"path", big.string()}, {"tier", {{"read", nullptr}}}};
    program.value("save_file_access",
                  {{"input", {{"expectedRevision", 0}, {"fileAccessGrants", json::array({grant})}}}});
    program.value("save_model_settings", {{"input",
                                           {{"expectedRevision", 0},
                                            {"modelEndpoints", json::array({morvane::app::testing::fake_endpoint(model)})},
                                            {"activeModelEndpointId", "ep-1"}}}});
    const json variables = json::array({{{"name", "PATH"}, {"value", kFakeDir}, {"secret", false}},
                                        {{"name", "FAKE_MODE"}, {"value", "slow"}, {"secret", false}},
                                        {{"name", "FAKE_RELEASE"}, {"value", (home / "never").string()}, {"secret", false}}});
    const json saved = program.value("save_mcp_server", {{"config",
                                                          {{"name", "slow"},
                                                           {"transport", "stdio"},
                                                           {"stdioLaunchMode", "command"},
                                                           {"command", "fake-mcp-stdio"},
                                                           {"variables", variables},
                                                           {"enabled", true}}}});
    server_id = saved["id"];
    program.value("start_mcp_server", {{"id", server_id}});
    conversation = program.value("create_conversation")["conversation"]["id"];
  }

  // One held call, Stop, then "hi": the time from the stop to its answer.
  double stop_to_answer(ScriptedResponse held_call) {
    model.enqueue(std::move(held_call));
    model.enqueue(ScriptedResponse::json(200, morvane::testing::responses_reply("Answered").dump()));
    program.value("send_message", {{"conversationId", conversation}, {"content", "Go"}, {"runConfig", kPlainRun}});
    program.wait_event("agent-progress", running_tool);
    const auto stopped = Clock::now();
    program.value("stop_active_run", {{"conversationId", conversation}});
    program.value("send_message", {{"conversationId", conversation}, {"content", "hi"}, {"runConfig", kPlainRun}});
    program.wait_event("agent-progress", [](const json& p) { return p["status"] == "completed"; });
    return std::chrono::duration<double>(Clock::now() - stopped).count();
  }

  FakeProviderServer model;
  HeadlessProgram program;
  std::string server_id;
  std::string conversation;
};

Setup& setup() {
  static Setup shared(morvane::bench::bench_folder("stop_next_answer"));
  return shared;
}

void BM_StopToNextAnswerHeldFileSearch(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    state.SetIterationTime(s.stop_to_answer(call_reply("internal.files.search", {{"query", "zq-needle"}}, "call_s")));
}
BENCHMARK(BM_StopToNextAnswerHeldFileSearch)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StopToNextAnswerHeldMcpCall(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state)
    state.SetIterationTime(s.stop_to_answer(call_reply("mcp:" + s.server_id + ":hold", json::object(), "call_m")));
}
BENCHMARK(BM_StopToNextAnswerHeldMcpCall)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
