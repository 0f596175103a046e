/*
 * Checks how the status, error and scope of a run become a runtime event, and how that event
 * reaches a hub through a progress publisher. build_run_trace returns the event without publishing
 * it, so its fields can be checked directly, while record_run_trace needs a receiver on the hub to
 * be observed. The last test covers the publisher's stream sequences, which count per key and are
 * shared by copies of one publisher.
 */
#include "events/run_trace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morvane::events {
namespace {

TEST(RunTrace, KindAndOkFollowTheStatus) {
  struct Case {
    const char* status;
    const char* kind;
    bool ok;
  };
  // "running" is the one status here that gives a trace; the others give a diagnostic, and ok is
  // true just for completed and waiting. The status is matched with its case, so "Running" is
  // treated like an unknown status.
  for (const auto& c : {Case{"running", "trace", false}, Case{"completed", "diagnostic", true},
                        Case{"waiting", "diagnostic", true}, Case{"failed", "diagnostic", false},
                        Case{"cancelled", "diagnostic", false}, Case{"Running", "diagnostic", false}}) {
    const auto event = build_run_trace("chat.run.x", "run-1", c.status, std::nullopt, ChatTraceScope{"conv-1"});
    EXPECT_EQ(event.kind, c.kind) << c.status;
    EXPECT_EQ(event.attributes.at("ok"), c.ok) << c.status;
    EXPECT_EQ(event.status, c.status);
  }
}

TEST(RunTrace, ScopesFillTheirIds) {
  // The scope decides where the run id goes: into execution_run_id for a chat and into
  // process_run_id for a process, with the other one left empty. correlation_id gets it in both
  // cases.
  const auto chat = build_run_trace("chat.run.started", "run-1", "running", std::nullopt, ChatTraceScope{"conv-1"});
  EXPECT_EQ(chat.category, "chat");
  EXPECT_EQ(chat.source, "chat_runtime");
  EXPECT_EQ(chat.conversation_id, "conv-1");
  EXPECT_EQ(chat.execution_run_id, "run-1");
  EXPECT_EQ(chat.process_run_id, std::nullopt);
  EXPECT_EQ(chat.correlation_id, "run-1");
  // The error key is there even without an error, and then holds null.
  EXPECT_EQ(chat.attributes, (nlohmann::json{{"runId", "run-1"}, {"ok", false}, {"error", nullptr}}));

  const auto process =
      build_run_trace("process.run.completed", "prun-1", "completed", std::nullopt, ProcessTraceScope{std::nullopt, "node-run-1"});
  EXPECT_EQ(process.category, "process");
  EXPECT_EQ(process.source, "process_runtime");
  EXPECT_EQ(process.conversation_id, std::nullopt);
  EXPECT_EQ(process.execution_run_id, std::nullopt);
  EXPECT_EQ(process.process_run_id, "prun-1");
  EXPECT_EQ(process.node_run_id, "node-run-1");
  EXPECT_EQ(process.correlation_id, "prun-1");
  // Neither scope supplies these fields, so they must stay unset and not become empty texts or
  // zeros.
  for (const auto& event : {chat, process}) {
    EXPECT_EQ(event.duration_ms, std::nullopt);
    EXPECT_EQ(event.node_id, std::nullopt);
    EXPECT_EQ(event.progress_entry_id, std::nullopt);
    EXPECT_EQ(event.call_id, std::nullopt);
  }
}

TEST(RunTrace, LongErrorsAreCutTo240Characters) {
  // 300 characters become 237 and three dots, 240 in all. A text of exactly 240 is kept whole, so
  // cutting starts at 241.
  const std::string long_error(300, 'e');
  const auto event = build_run_trace("process.run.failed", "r", "failed", long_error, ProcessTraceScope{});
  EXPECT_EQ(event.attributes.at("error"), std::string(237, 'e') + "...");
  const auto short_event = build_run_trace("process.run.failed", "r", "failed", "disk full", ProcessTraceScope{});
  EXPECT_EQ(short_event.attributes.at("error"), "disk full");
  const auto exact = build_run_trace("process.run.failed", "r", "failed", std::string(240, 'x'), ProcessTraceScope{});
  EXPECT_EQ(exact.attributes.at("error"), std::string(240, 'x'));
}

TEST(RunTrace, RecordPublishesTheStampedEventOnTheRuntimeChannel) {
  auto hub = new_event_hub();
  // Must come before the recording: an event without a subscriber is dropped, and try_recv does
  // not wait for one.
  auto receiver = hub.subscribe_runtime_events();
  record_run_trace(new_progress_publisher(hub), "chat.run.completed", "run-7", "completed", std::nullopt,
                   ChatTraceScope{"conv-7"});
  auto got = receiver.try_recv();
  ASSERT_TRUE(std::holds_alternative<RuntimeEvent>(got));
  const auto& event = std::get<RuntimeEvent>(got);
  EXPECT_TRUE(event.id.starts_with("rtevt-"));
  EXPECT_FALSE(event.timestamp.empty());
  EXPECT_EQ(event.code, "chat.run.completed");
  EXPECT_EQ(event.execution_run_id, "run-7");
}

TEST(ProgressPublisher, SequencesCountPerKeyAndPerPublisher) {
  auto hub = new_event_hub();
  auto chat = new_progress_publisher(hub);
  auto process = new_progress_publisher(hub);
  // The copy shares its counters with chat, so it goes on at 2. process was built separately and
  // starts again at 1, although it uses the same hub and the same key.
  auto chat_clone = chat;

  // Reading gives 0 for a key never counted and changes nothing. next_stream_sequence adds one and
  // returns the new value, so the first number handed out is 1.
  EXPECT_EQ(chat.current_stream_sequence("id-1"), 0u);
  EXPECT_EQ(chat.next_stream_sequence("id-1"), 1u) << "looking at an absent key did not create it";
  EXPECT_EQ(chat_clone.next_stream_sequence("id-1"), 2u);
  EXPECT_EQ(chat.current_stream_sequence("id-1"), 2u);
  EXPECT_EQ(chat.current_stream_sequence("id-1"), 2u);
  EXPECT_EQ(chat.next_stream_sequence("id-2"), 1u);
  EXPECT_EQ(process.current_stream_sequence("id-1"), 0u);
  EXPECT_EQ(process.next_stream_sequence("id-1"), 1u);
}

}  // namespace
}  // namespace morvane::events
