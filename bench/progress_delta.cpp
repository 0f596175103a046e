// What the chat run driver pays per turn besides the model and the tools:
// per progress step, the step's row written and the progress delta read
// back (the conversation summary, its latest run, its newest message, the
// pending approval and the queued steers), two steps a turn and two more a
// tool call; and the run's state stored between turns. Compare with the
// loop's own cost per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "chat/conversation_lifecycle.hpp"
#include "chat/progress_storage.hpp"
#include "chat/run_dispatch.hpp"
#include "chat/run_state_storage.hpp"
#include "chat/transcript_storage.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/open_database.hpp"
#include "events/event_hub.hpp"
#include "events/progress_publisher.hpp"
#include "records/run_session_state.hpp"

#include "bench_check.hpp"
#include "bench_folder.hpp"

namespace {

using namespace morvane;
using morvane::bench::fail;

// A conversation "c" of 40 messages with a running run.
struct DeltaFixture {
  // Leaves the database ready for each case: the conversation must exist before its messages, and
  // the run names one of those messages as its root.
  DeltaFixture() {
    const auto folder = bench::bench_folder("progress");
    auto opened = db::open_database(folder / "progress.sqlite");
    if (!opened) fail("open: " + opened.error());
    handle.emplace(*opened);
    // The callback returns the first error it meets, so the inserts after a failed one are not
    // attempted.
    auto made = db::db_write(*handle, "bench.setup", "c", [](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto made = chat::insert_conversation(tx, "c", "Bench", "2026-01-01T00:00:00Z", false); !made) return made;
      std::vector<chat::NewChatMessage> messages;
      // Even numbers are the user's and odd ones the assistant's, from "m0" to "m39". The seconds
      // are padded to two digits, so the timestamps sort as text in the same order as in time.
      for (int i = 0; i < 40; ++i) {
        messages.push_back(chat::NewChatMessage{i % 2 == 0 ? "user" : "assistant",
                                                "Message " + std::to_string(i) + " about the quarterly figures.",
                                                "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") +
                                                    std::to_string(i) + "Z",
                                                {},
                                                "m" + std::to_string(i),
                                                std::nullopt});
      }
      // Hands out "a1", "a2" and so on whenever the insert asks for an id. The counter is captured
      // by reference, so no id comes twice.
      int n = 0;
      if (auto added = chat::insert_chat_message(tx, "c", messages,
                                                 [&](std::string_view) { return "a" + std::to_string(++n); });
          !added)
        return added;
      // Message 38 is the last one from the user, and the assistant's message 39 is the newest in
      // the conversation.
      auto run = tx.connection().execute(
          "INSERT INTO execution_runs (id, conversation_id, root_message_id, status, started_at) "
          "VALUES ('run-1', 'c', 'm38', 'running', '2026-01-01T00:01:00Z')");
      // The callback's error type is a string, so only the message of the database error is passed
      // on.
      if (!run) return std::unexpected(run.error().message);
      return {};
    });
    if (!made) fail("setup: " + made.error());
  }

  // Builds a new report on each call, so its cost counts in the loops that use it. The event keeps
  // the id "step-1" even when BM_ProgressStepWriteAndDelta has already stored later steps.
  chat::ProgressReport report() const {
    chat::ProgressEventRecord item;
    item.id = "step-1";
    item.kind = "thinking";
    item.status = "running";
    item.title = "thinking";
    item.started_at = "2026-01-01T00:01:00Z";
    return chat::ProgressReport{"c", "run-1", "running", "thinking", item, std::nullopt};
  }

  // Empty until the constructor has opened the database; the cases dereference it without a check,
  // so they rely on that having succeeded.
  std::optional<db::DbHandle> handle;
  events::ProgressPublisher progress = events::new_progress_publisher(events::new_event_hub());
};

// One database for every case: the kernel holds the file for its process.
DeltaFixture& shared_fixture() {
  // Built on the first call by whichever case runs first. The cases fetch it before their loops,
  // which keeps the setup out of the measured time.
  static DeltaFixture fixture;
  return fixture;
}

void BM_ProgressDeltaRead(benchmark::State& state) {
  auto& fixture = shared_fixture();
  for (auto _ : state) {
    auto delta = chat::build_progress_delta(*fixture.handle, fixture.progress, fixture.report());
    if (!delta) fail("delta: " + delta.error());
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(delta);
  }
}
// Wall time is used because the reads pass through the storage kernel's thread, whose work the
// calling thread's processor time would miss.
BENCHMARK(BM_ProgressDeltaRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ProgressStepWriteAndDelta(benchmark::State& state) {
  auto& fixture = shared_fixture();
  // The fields are filled once outside the loop; from pass to pass only the step's id changes.
  chat::StepFields step;
  step.agent_name = "orchestrator";
  step.step_type = "orchestrator";
  step.status = "running";
  step.started_at = "2026-01-01T00:01:00Z";
  step.title = "thinking";
  step.detail = "Message 39 about the quarterly figures.";
  // The library may call this function several times while it settles on an iteration count. Being
  // static, the counter runs on across those calls, where a plain local would start again at
  // "step-1" and repeat ids already stored. The table therefore grows through the whole
  // measurement.
  static int n = 0;
  for (auto _ : state) {
    if (auto stored = chat::record_step_started(*fixture.handle, "step-" + std::to_string(++n), "run-1", step);
        !stored)
      fail("step: " + stored.error());
    auto delta = chat::build_progress_delta(*fixture.handle, fixture.progress, fixture.report());
    if (!delta) fail("delta: " + delta.error());
    benchmark::DoNotOptimize(delta);
  }
}
BENCHMARK(BM_ProgressStepWriteAndDelta)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunTurnStatePersist(benchmark::State& state) {
  auto& fixture = shared_fixture();
  records::RunSessionState run_state;
  for (auto _ : state) {
    // Changes the state on each pass, so that the loop does not hand over the same state again and
    // again.
    ++run_state.loop_iteration;
    // Serializing is inside the loop and counts towards the cost of storing a turn, since the
    // storage call takes the finished text beside the state.
    const std::string json = records::serialize_run_session_state(run_state);
    if (auto stored = chat::persist_run_turn_state(*fixture.handle, "c", "run-1", run_state, chat::kPlanningSummary,
                                                   json, "2026-01-01T00:01:30Z");
        !stored)
      fail("state: " + stored.error());
  }
}
BENCHMARK(BM_RunTurnStatePersist)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
