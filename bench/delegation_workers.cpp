// Three one-turn local delegation tasks, answered at once by the fake
// provider, from the root run's dispatch to the third completed task, beside
// three one-turn chat runs on the same fake in the same program: what the
// plan runner and its workers add around the engine. The goal is a ratio of
// at most 1.5.
#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/fake_endpoint.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_against.hpp"
#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "fake_model.hpp"
#include "headless_program.hpp"

namespace {

using nlohmann::json;
using morvane::bench::HeadlessProgram;
using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;

// Sets the tasks dispatched, the completions waited for and the chat runs made, which keeps the
// two sides equal in work.
constexpr int kTasks = 3;
constexpr double kMostRatio = 1.5;

ScriptedResponse reply(const json& body) { return ScriptedResponse::json(200, body.dump()); }

// Arguments of the `final_response` call with which a worker ends its task. The lists are set to
// empty arrays explicitly, because a default json value would be written as null.
json task_result() {
  json result = {{"summary", "done"}, {"result", 1}};
  for (const char* list : {"artifacts", "evidence", "assumptions", "changedPaths", "verification", "unresolvedIssues"})
    result[list] = json::array();
  return result;
}

// One program with a fake model server behind it, shared by the benchmarks. The server's responder
// plays both the root model and the workers, and `plan_id` switches the root between dispatching
// and plain chat. `home` must stay above `program`, which is constructed from it.
struct Setup {
  std::filesystem::path home = morvane::bench::bench_folder("delegation-workers");
  FakeProviderServer server;
  HeadlessProgram program{home};
  std::string thread;
  std::string plan_id;  // the plan the root model dispatches into next
  // Guards `plan_id`, which the measuring code sets and clears while the responder reads it.
  std::mutex mutex;

  Setup() {
    server.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      // The request text tells the roles apart: an assignment marks a worker, and a tool output
      // marks a turn that follows a tool call.
      const bool worker = request.body.find("delegation_assignment") != std::string::npos;
      const bool answered = request.body.find("function_call_output") != std::string::npos;
      // Answered before the lock is taken, since a worker's reply does not depend on `plan_id`.
      if (worker) return reply(morvane::testing::responses_reply(
          std::nullopt, {morvane::testing::function_call("call_f", "final_response", task_result())}));
      std::lock_guard lock(mutex);
      // An empty `plan_id` means a chat run. `answered` stops the root from dispatching again once
      // its request carries the output of the first dispatch.
      if (plan_id.empty() || answered) return reply(morvane::testing::responses_reply(std::string("Done")));
      json tasks = json::array();
      for (int i = 0; i < kTasks; ++i)
        tasks.push_back({{"objective", fmt::format("task {}", i)},
                         {"assignedCapabilityId", "local-agent:default"},
                         {"delegationMode", "local"},
                         {"contextPolicy", "none"}});
      return reply(morvane::testing::responses_reply(
          std::nullopt, {morvane::testing::invoke_tool_call("call_d", "internal.delegation.dispatch",
                                                            {{"planId", plan_id}, {"tasks", tasks}})}));
    });
    program.value("start_application_services");
    morvane::bench::save_fake_model(program, server);
  }

  // Seconds from the message whose run dispatches three tasks to the third completed task.
  double delegation_seconds() {
    // A fresh conversation for each measurement matters: a tool output left in an older history
    // would make the responder answer "Done" without dispatching. The conversation and the plan
    // are made before the clock starts.
    const std::string conversation = program.value("create_conversation")["conversation"]["id"];
    const std::string plan = program.value(
        "create_delegation_plan",
        {{"input", {{"rootRunId", "bench"}, {"conversationId", conversation}, {"objective", "bench"}}}})["id"];
    {
      // The block ends the lock before the message is sent. Held during the wait, it would keep
      // the responder from answering the root run.
      std::lock_guard lock(mutex);
      plan_id = plan;
    }
    const auto start = std::chrono::steady_clock::now();
    program.value("send_message",
                  {{"conversationId", conversation}, {"content", "Go"}, {"runConfig", {{"streamingEnabled", false}}}});
    for (;;) {
      // The event serves as a wake-up; the states come from the plan snapshot, so the count starts
      // at 0 on each pass.
      program.wait_event("delegation-changed", [&](const json& p) { return p["planId"] == plan; });
      int completed = 0;
      const json snapshot = program.value("get_delegation_plan", {{"planId", plan}});
      for (const auto& task : snapshot["tasks"]) {
        if (task["status"] == "completed") ++completed;
        // A failed task would keep the count below three and the loop waiting, so it ends the
        // measurement here.
        if (task["status"] == "failed") morvane::bench::fail("delegation task: " + task.dump());
      }
      if (completed == kTasks) break;
    }
    // Taken before the lock, so the cleanup is not timed.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(mutex);
    // Puts the responder back to plain answers. Otherwise the first request of the next chat run
    // would be told to dispatch into this finished plan.
    plan_id.clear();
    return seconds;
  }

  // Seconds for three one-turn chat runs, one after the other.
  double chat_seconds() {
    const std::string conversation = program.value("create_conversation")["conversation"]["id"];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
      const json sent = program.value(
          "send_message", {{"conversationId", conversation}, {"content", "Go"}, {"runConfig", {{"streamingEnabled", false}}}});
      const json run = sent["activeRun"];
      // Matches this run's own id and accepts a failure as an end too, so that a failed run is
      // reported below instead of being waited for.
      const json end = program.wait_event("agent-progress", [&](const json& p) {
        return p["runId"] == run["id"] && (p["status"] == "completed" || p["status"] == "failed");
      });
      if (end["status"] != "completed") morvane::bench::fail("chat run: " + end.dump());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// Built on the first call, which the benchmarks make before their timed loops, so starting the
// program is not measured.
Setup& setup() {
  static Setup shared;
  return shared;
}

// The returned seconds are dropped: the library times the whole call, including the creation of
// the conversation and the plan that `delegation_seconds` leaves out.
void BM_ThreeLocalTasks(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) (void)s.delegation_seconds();
}
BENCHMARK(BM_ThreeLocalTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreeChatRuns(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) (void)s.chat_seconds();
}
BENCHMARK(BM_ThreeChatRuns)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both in one measure, alternated, so that the ratio holds on a busy machine.
void BM_DelegationAgainstChat(benchmark::State& state) {
  auto& s = setup();
  morvane::bench::time_alternated(
      state, {"delegation_ms", "chat_ms", [&] { return s.delegation_seconds(); }, [&] { return s.chat_seconds(); }}, 10,
      kMostRatio, [](double delegation, double chat) {
        // The limit is written out in this text, so it has to change together with kMostRatio.
        return fmt::format("three local tasks ({:.1f} ms) take more than 1.5 times three chat runs ({:.1f} ms)",
                           delegation, chat);
      });
}
// A single iteration, because one call already alternates and compares the two ways itself.
BENCHMARK(BM_DelegationAgainstChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
