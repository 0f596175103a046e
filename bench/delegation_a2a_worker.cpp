// One remote delegation task, from the root run's dispatch to its
// "completed" record, beside the same work through the agent tool (the
// model's call of the started agent, `A2aRuntime::call_agent`) in a chat
// run, both against the same loopback agent that completes the task at
// once, in the same program: what the plan runner and the remote worker add
// around the call. The goal is a ratio of at most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_against.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "headless_program.hpp"

namespace {

using nlohmann::json;
using morvane::bench::HeadlessProgram;
using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;

constexpr double kMostRatio = 1.5;

ScriptedResponse reply(const json& body) { return ScriptedResponse::json(200, body.dump()); }

enum class Path { Delegation, Tool };

struct Setup {
  std::filesystem::path home = morvane::bench::bench_folder("delegation-a2a-worker");
  FakeProviderServer agent;
  FakeProviderServer model;
  HeadlessProgram program{home};
  std::string agent_id;
  std::mutex mutex;
  Path path = Path::Tool;
  bool call_next = false;
  std::string message;  // the text of the message whose run gets the call
  int messages = 0;
  std::string plan_id;  // the plan the root model dispatches into next

  Setup() {
    agent.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.path == "/card")
        return reply({{"name", "Peer"},
                      {"supportedInterfaces",
                       {{{"protocolBinding", "JSONRPC"}, {"protocolVersion", "1.0"}, {"url", agent.url("/rpc")}}}}});
      const json body = json::parse(request.body);
      const json task = {{"id", "t1"},
                         {"contextId", "c1"},
                         {"status", {{"state", "TASK_STATE_COMPLETED"}}},
                         {"artifacts", {{{"parts", {{{"text", "4"}}}}}}}};
      return reply({{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"task", task}}}});
    });
    model.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      std::lock_guard lock(mutex);
      // One call for the run that asks for it, then its answer; a late turn
      // of an earlier run only gets an answer.
      if (!call_next || request.body.find(message) == std::string::npos)
        return reply(morvane::testing::responses_reply(std::string("Done")));
      call_next = false;
      if (path == Path::Tool)
        return reply(morvane::testing::responses_reply(
            std::nullopt, {morvane::testing::invoke_tool_call("call_a", "a2a-agent:" + agent_id, {{"task", "sum"}})}));
      const json task = {{"objective", "sum"},
                         {"assignedCapabilityId", "a2a-agent:" + agent_id},
                         {"delegationMode", "a2a"},
                         {"contextPolicy", "none"}};
      return reply(morvane::testing::responses_reply(
          std::nullopt, {morvane::testing::invoke_tool_call("call_d", "internal.delegation.dispatch",
                                                            {{"planId", plan_id}, {"tasks", {task}}})}));
    });
    program.value("start_application_services");
    program.value("save_model_settings", {{"input",
                                           {{"expectedRevision", 0},
                                            {"modelEndpoints", json::array({morvane::app::testing::fake_endpoint(model)})},
                                            {"activeModelEndpointId", "ep-1"}}}});
    agent_id = program.value("save_a2a_agent",
                             {{"config", {{"name", "Peer"}, {"cardUrl", agent.url("/card")}, {"enabled", true}}}})["id"];
    const json started = program.value("start_a2a_agent", {{"id", agent_id}});
    if (started["state"] != "running") morvane::bench::fail("agent start: " + started.dump());
  }

  // Seconds from the message whose run dispatches the task to its completed record.
  double delegation_seconds() {
    const std::string conversation = program.value("create_conversation")["conversation"]["id"];
    const std::string plan = program.value(
        "create_delegation_plan",
        {{"input", {{"rootRunId", "bench"}, {"conversationId", conversation}, {"objective", "bench"}}}})["id"];
    {
      std::lock_guard lock(mutex);
      path = Path::Delegation;
      plan_id = plan;
      call_next = true;
      message = fmt::format("Go {}.", ++messages);
    }
    const auto start = std::chrono::steady_clock::now();
    program.value("send_message",
                  {{"conversationId", conversation}, {"content", message}, {"runConfig", {{"streamingEnabled", false}}}});
    for (bool done = false; !done;) {
      program.wait_event("delegation-changed", [&](const json& p) { return p["planId"] == plan; });
      const json snapshot = program.value("get_delegation_plan", {{"planId", plan}});
      for (const auto& task : snapshot["tasks"]) {
        if (task["status"] == "completed") done = true;
        if (task["status"] == "failed") morvane::bench::fail("delegation task: " + task.dump());
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Seconds for one chat run whose model calls the agent once.
  double tool_seconds() {
    {
      std::lock_guard lock(mutex);
      path = Path::Tool;
      call_next = true;
      message = fmt::format("Go {}.", ++messages);
    }
    const std::string conversation = program.value("create_conversation")["conversation"]["id"];
    const auto start = std::chrono::steady_clock::now();
    const json sent = program.value(
        "send_message", {{"conversationId", conversation}, {"content", message}, {"runConfig", {{"streamingEnabled", false}}}});
    wait_run(sent["activeRun"]["id"]);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void wait_run(const json& run_id) {
    const json end = program.wait_event("agent-progress", [&](const json& p) {
      return p["runId"] == run_id && (p["status"] == "completed" || p["status"] == "failed");
    });
    if (end["status"] != "completed") morvane::bench::fail("chat run: " + end.dump());
  }
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void BM_RemoteDelegationTask(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) (void)s.delegation_seconds();
}
BENCHMARK(BM_RemoteDelegationTask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AgentToolCall(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) (void)s.tool_seconds();
}
BENCHMARK(BM_AgentToolCall)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one measure, alternated, so that the ratio holds on a busy machine.
void BM_RemoteDelegationAgainstToolCall(benchmark::State& state) {
  auto& s = setup();
  morvane::bench::time_alternated(
      state, {"delegation_ms", "tool_ms", [&] { return s.delegation_seconds(); }, [&] { return s.tool_seconds(); }}, 10,
      kMostRatio, [](double delegation, double tool) {
        return fmt::format("a remote delegation task ({:.1f} ms) takes more than 1.5 times the agent tool call ({:.1f} ms)",
                           delegation, tool);
      });
}
BENCHMARK(BM_RemoteDelegationAgainstToolCall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
