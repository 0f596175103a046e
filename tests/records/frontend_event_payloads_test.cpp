/*
 * Checks the JSON text of the payloads sent to the frontend for agent streaming and agent
 * progress. An AgentStreamSequence holds the identifiers of one model turn and a counter, and each
 * payload it makes copies those identifiers and takes the next number, so the order of calls
 * decides the numbering. Progress payloads are filled in by hand and may embed records that are
 * already JSON text.
 */
#include "records/frontend_event_payloads.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

TEST(AgentStreamPayload, EveryKindWritesAllMembers) {
  // Without a starting number the first payload gets 1. The expected texts below depend on the
  // calls running in this order on the same object.
  AgentStreamSequence stream(std::nullopt, "run-1", std::nullopt, 2);
  // Members that do not apply to a kind are written as null and not left out, so all kinds share
  // one shape.
  EXPECT_EQ(json::to_json_text(stream.text_delta("item", "lo", "hello")),
            R"({"conversationId":null,"runId":"run-1","processRunId":null,"modelTurn":2,"sequence":1,)"
            R"("kind":"text_delta","itemId":"item","delta":"lo","text":"hello","toolCallId":null,"toolName":null,)"
            R"("error":null})");
  EXPECT_EQ(json::to_json_text(stream.tool_call_ready(std::nullopt, "call-1", "read_file")),
            R"({"conversationId":null,"runId":"run-1","processRunId":null,"modelTurn":2,"sequence":2,)"
            R"("kind":"tool_call_ready","itemId":null,"delta":null,"text":null,"toolCallId":"call-1",)"
            R"("toolName":"read_file","error":null})");
  EXPECT_EQ(json::to_json_text(stream.message_done()),
            R"({"conversationId":null,"runId":"run-1","processRunId":null,"modelTurn":2,"sequence":3,)"
            R"("kind":"message_done","itemId":null,"delta":null,"text":null,"toolCallId":null,"toolName":null,)"
            R"("error":null})");
  // Runs of whitespace, line breaks included, shrink to one space and the ends are trimmed. That
  // leaves "stream broken " with 14 characters plus 300 of x, 314 in all, which is cut to 240: 14
  // + 223 x + 3 dots.
  const AgentStreamPayload failed = stream.error("  stream \n broken " + std::string(300, 'x'));
  EXPECT_EQ(failed.sequence, 4u);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->size(), 240u);
  EXPECT_TRUE(failed.error->starts_with("stream broken xx"));
  EXPECT_TRUE(failed.error->ends_with("..."));
}

TEST(AgentStreamPayload, SequenceSaturates) {
  // The last argument is the number already used, so the first payload gets the maximum. The next
  // one repeats it, as wrapping to 0 would make a later event look older than earlier ones.
  AgentStreamSequence stream("conv", "run", "prun", 1, std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(stream.message_done().sequence, std::numeric_limits<std::uint64_t>::max());
  const AgentStreamPayload last = stream.error("x");
  EXPECT_EQ(last.sequence, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(last.conversation_id, "conv");
  EXPECT_EQ(last.process_run_id, "prun");
}

TEST(AgentProgressPayload, NestedRecordsKeepTheirOwnOrder) {
  AgentProgressPayload payload;
  payload.sequence = 7;
  payload.conversation_id = "conv";
  payload.run_id = "run";
  payload.status = "running";
  payload.action = "Planning next turn";
  // Raw JSON goes into the output as written. Passing it through a default nlohmann object would
  // sort the keys and put archived before id.
  payload.conversation = json::RawJson{R"({"id":"conv","title":"T","archived":false})"};
  EXPECT_EQ(json::to_json_text(payload),
            R"({"sequence":7,"conversationId":"conv","runId":"run","status":"running","action":"Planning next turn",)"
            R"("progressEvent":null,"conversation":{"id":"conv","title":"T","archived":false},"run":null,)"
            R"("pendingCapabilityApproval":null,"pendingSteers":[],"liveRun":null,"latestMessage":null,"error":null})");

  payload.latest_message = MessageRecord{.id = "m", .role = "assistant", .kind = "assistant", .content = "hi",
                                         .created_at = "t"};
  // Raw elements are placed in the list as objects, not as quoted strings.
  payload.pending_steers = {json::RawJson{R"({"id":"s1"})"}};
  const std::string text = json::to_json_text(payload);
  EXPECT_NE(text.find(R"("pendingSteers":[{"id":"s1"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("latestMessage":{"id":"m","role":"assistant","kind":"assistant","agentName":null,)"
                      R"("content":"hi","createdAt":"t","attachments":[]})"),
            std::string::npos);
  // As an in-memory value the nested record is a value like any other.
  EXPECT_EQ(json::to_json_value(payload)["conversation"]["title"], "T");
}

}  // namespace
}  // namespace morvane::records
