// From the fake provider writing a stream delta to the "agent-stream" event
// on the program's standard output under --headless: the model client, the
// stream decoder, the run's event path and the shell's output. The fake holds
// its answer until it is released, so the clock starts when the delta goes out.
// The conversation's journal holds 100, 1,000 or 10,000 events first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/child_process.hpp"
#include "app/fake_endpoint.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "support/fake_provider/fake_provider_server.hpp"
#include "support/fake_provider/openai_replies.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"
#include "headless_program.hpp"
#include "journal_filler.hpp"

namespace {

using nlohmann::json;
using morvane::bench::HeadlessProgram;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBound{20000};

using morvane::bench::fail;

ScriptedResponse stream(bool held) {
  auto response = ScriptedResponse::sse(morvane::testing::responses_text_stream({"Hi"}));
  return held ? std::move(response).held() : response;
}

// The endpoint on `server`: a model of no known size with a context that
// holds the longest history here, so that no turn compacts it.
std::uint64_t save_endpoint(HeadlessProgram& program, const FakeProviderServer& server, std::uint64_t revision) {
  const json endpoint = morvane::app::testing::fake_endpoint(
      server, "bench-model", R"({"countInputTokens":false,"contextBudget":{"contextTokens":2000000}})");
  json saved = program.value("save_model_settings", {{"input",
                                                      {{"expectedRevision", revision},
                                                       {"modelEndpoints", json::array({endpoint})},
                                                       {"activeModelEndpointId", "ep-1"}}}});
  return saved.contains("revision") ? saved["revision"].get<std::uint64_t>() : revision + 1;
}

bool completed(const json& p) { return p["status"] == "completed"; }

// Fills the conversation's journal while the program is not running.
void fill_journal(const std::filesystem::path& data, const std::string& conversation, std::int64_t events) {
  auto handle = morvane::db::open_database(data / morvane::app::kDatabaseFileName);
  if (!handle) fail("open: " + handle.error());
  if (auto filled = morvane::bench::append_filler_events(*handle, conversation, 0, events); !filled)
    fail("fill: " + filled.error());
  if (auto closed = morvane::db::shutdown_storage(*handle); !closed) fail("close: " + closed.error());
}

void BM_StreamDeltaToHeadlessEvent(benchmark::State& state) {
  const auto home = morvane::bench::bench_folder("stream") / std::to_string(state.range(0));
  std::filesystem::create_directories(home);
  std::string conversation;
  std::uint64_t revision = 0;
  {
    // One run makes the conversation's journal session.
    HeadlessProgram program(home);
    program.value("start_application_services");
    conversation = program.value("create_conversation")["conversation"]["id"];
    FakeProviderServer server;
    server.enqueue(stream(false));
    revision = save_endpoint(program, server, revision);
    program.value("send_message", {{"conversationId", conversation}, {"content", "Say hi"}});
    program.wait_event("agent-progress", completed);
  }
  fill_journal(home / "com.morvane.desktop", conversation, state.range(0));
  {
    HeadlessProgram program(home);
    program.value("start_application_services");
    for (auto _ : state) {
      // A held answer is released once per fake, so every delta gets its own.
      FakeProviderServer server;
      server.enqueue(stream(true));
      revision = save_endpoint(program, server, revision);
      program.value("send_message", {{"conversationId", conversation}, {"content", "Say hi"}});
      if (!program.pump_until([&] { return server.request_count() > 0; }, kBound))
        fail("the model request did not come: " + program.errors());
      const auto sent = Clock::now();
      server.release_held();
      program.wait_event("agent-stream", [](const json& p) { return p["kind"] == "text_delta"; });
      const auto seen = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(seen - sent).count());
      program.wait_event("agent-progress", completed);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}
BENCHMARK(BM_StreamDeltaToHeadlessEvent)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
