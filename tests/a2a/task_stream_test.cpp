/*
 * Tests following a remote task through the server-sent events of SubscribeToTask, and the fall
 * back to polling GetTask when the stream ends too soon. The follow helper runs run_remote_task
 * against an A2aFake and records the state of each snapshot its hook is given. The two lower steps
 * are also tested alone: A2aStreamReader cuts chunks of bytes into events made of data lines, and
 * parse_subscribe_event reads the lines of one event. The last test cancels the task from another
 * thread while the stream is held.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_agent.hpp"

namespace morvane::a2a::task_stream_test {
namespace {

using morvane::testing::A2aFake;
using morvane::testing::ScriptedResponse;
using morvane::testing::SseOut;
using nlohmann::json;

std::string event_of(json result) { return json{{"jsonrpc", "2.0"}, {"id", "s"}, {"result", std::move(result)}}.dump(); }

// The final member is left out unless asked for, so an ordinary update leaves the stream open.
json status_update(const std::string& state, bool final_event = false) {
  json update = {{"taskId", "t1"}, {"contextId", "ctx-1"}, {"status", {{"state", state}}}};
  if (final_event) update["final"] = true;
  return {{"statusUpdate", update}};
}

struct Followed {
  std::expected<A2aTaskSnapshot, std::string> result;
  std::vector<std::string> states;  // what the hook saw
};

// The Streaming capability, accepted with a capital letter, makes the run subscribe instead of
// polling from the start. The state is recorded before extra is called, so it is kept even when
// extra answers with an error, and without extra the hook reports success.
Followed follow(const A2aFake& fake, A2aRuntime::ProgressHook extra = nullptr) {
  Followed out;
  auto agent = testing::agent_for(fake);
  agent.capabilities = {"Streaming"};
  out.result = agent_runtime().run_remote_task(agent, "t1", [&](const A2aTaskSnapshot& snapshot) {
    out.states.push_back(snapshot.state);
    return extra ? extra(snapshot) : std::expected<void, std::string>{};
  });
  return out;
}

TEST(A2aTaskStream, AFinalEventEndsTheStream) {
  A2aFake fake;
  // One envelope over two data lines; a comment, [DONE] and a message on the way.
  const std::string working = event_of(status_update("TASK_STATE_WORKING"));
  // Keys are dumped in sorted order, so the first 20 characters are {"id":"s","jsonrpc": and the
  // cut falls between two tokens. JSON allows a line feed there, but not inside a string.
  const std::string split = working.substr(0, 20) + "\n" + working.substr(20);
  fake.reply("SubscribeToTask",
             ScriptedResponse::sse({{split}, {"[DONE]"}, {event_of({{"message", {{"parts", json::array()}}}})},
                                    {event_of(status_update("TASK_STATE_WORKING", true))}, {event_of(status_update("FAILED"))}},
                                   morvane::testing::LineEnd::crlf));
  auto followed = follow(fake);
  ASSERT_TRUE(followed.result) << followed.result.error();
  // The state is still a working one, so it is the final flag that ended the run. The FAILED event
  // behind it is not read, and the hook saw two snapshots: the [DONE] line and the message gave
  // none.
  EXPECT_EQ(followed.result->state, "TASK_STATE_WORKING");
  EXPECT_EQ(followed.result->id, "t1");
  EXPECT_EQ(followed.states, (std::vector<std::string>{"TASK_STATE_WORKING", "TASK_STATE_WORKING"}));
  EXPECT_TRUE(fake.calls("GetTask").empty());
  const auto request = fake.rpc_requests().at(0);
  EXPECT_EQ(request.header("accept"), "text/event-stream");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(fake.calls("SubscribeToTask")[0]["params"], json({{"id", "t1"}}));
}

TEST(A2aTaskStream, AStreamThatEndsShortIsFollowedByPolling) {
  // Four streams that end without a final event: a plain JSON reply, a stream that just stops, a
  // connection dropped on the way, and an event whose result has no payload.
  const std::vector<ScriptedResponse> shorts = {
      ScriptedResponse::json(200, event_of(status_update("WORKING"))),
      ScriptedResponse::sse({{event_of(status_update("TASK_STATE_WORKING"))}}),
      ScriptedResponse::sse({{event_of(status_update("TASK_STATE_WORKING"))}, {event_of(status_update("COMPLETED"))}})
          .dropped_after(0),
      ScriptedResponse::sse({{R"({"jsonrpc":"2.0","error":null,"result":{}})"}}),
  };
  for (const auto& reply : shorts) {
    A2aFake fake;
    fake.reply("SubscribeToTask", reply);
    fake.set_task(A2aFake::task("t1", "TASK_STATE_COMPLETED", {"4"}));
    auto followed = follow(fake);
    ASSERT_TRUE(followed.result) << followed.result.error();
    // The streams spell their states differently or never say completed, so this text can only
    // come from the single GetTask poll.
    EXPECT_EQ(followed.result->state, "TASK_STATE_COMPLETED");
    EXPECT_EQ(fake.calls("GetTask").size(), 1u);
  }
}

TEST(A2aTaskStream, EventsReadAsTheirEnvelopesSay) {
  // A row holds the data lines of one event and what they give: "=skip" for an event with nothing
  // to act on, "=" and the payload kind, or else the start of the error. The two lines of the
  // first row are valid JSON only once joined. A null payload is not counted, so a null message
  // beside a statusUpdate passes, while two objects are reported as found 2.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"{\"jsonrpc\":\"2.0\",", "\"result\":{\"task\":{\"id\":\"t\"}}}"}, "=task"},
      {{"  "}, "=skip"},
      {{" [DONE] "}, "=skip"},
      {{"{"}, "A2A SubscribeToTask event was not valid JSON: "},
      {{R"({"result":{}})"}, "A2A SubscribeToTask event is not a JSON-RPC 2.0 envelope"},
      {{R"({"jsonrpc":"2.0","error":{"code":-1}})"}, "A2A SubscribeToTask JSON-RPC error -1: Remote agent returned a streaming error"},
      {{R"({"jsonrpc":"2.0"})"}, "A2A SubscribeToTask event did not include result"},
      {{R"({"jsonrpc":"2.0","result":[]})"}, "A2A SubscribeToTask protocol error: result must be a StreamResponse object"},
      {{R"({"jsonrpc":"2.0","result":{"task":{},"statusUpdate":{}}})"},
       "A2A SubscribeToTask protocol error: result must contain exactly one non-null stream payload, found 2"},
      {{R"({"jsonrpc":"2.0","result":{"message":null,"statusUpdate":{"taskId":"t"}}})"}, "=statusUpdate"},
      {{R"({"jsonrpc":"2.0","result":{"artifactUpdate":3}})"},
       "A2A SubscribeToTask protocol error: artifactUpdate must be an object"},
  };
  for (const auto& [lines, expected] : cases) {
    auto event = parse_subscribe_event(lines);
    if (expected.starts_with("=")) {
      ASSERT_TRUE(event) << event.error();
      if (expected == "=skip") {
        // Success has two layers here: the expected holds a value, and the optional inside it is
        // empty for a skipped event.
        EXPECT_FALSE(*event);
      } else {
        ASSERT_TRUE(*event);
        EXPECT_EQ((*event)->kind == A2aStreamEvent::Kind::Task ? "=task" : "=statusUpdate", expected);
      }
    } else {
      ASSERT_FALSE(event) << expected;
      // Only the start is compared, because the JSON parser's own message follows "not valid JSON:
      // ".
      EXPECT_TRUE(event.error().starts_with(expected)) << event.error();
    }
  }
}

TEST(A2aTaskStream, TheReaderCutsLinesAtLineFeedsOnly) {
  A2aStreamReader reader;
  // A two-byte character split over two chunks; a lone CR inside a line.
  auto first = reader.push_chunk("data:  a\xC3");
  ASSERT_TRUE(first && first->empty());
  // One space after the colon belongs to the format and is removed, so "data:  a" keeps its second
  // space. The carriage returns at the end of a line are dropped, both of them here, while the one
  // inside b\rc stays. The comment and the event field add nothing, and the blank line closes the
  // event with its two data lines.
  auto second = reader.push_chunk("\xA9\r\r\ndata:b\rc\n: note\nevent: x\n\r\ndata: tail");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0], (std::vector<std::string>{" a\xC3\xA9", "b\rc"}));
  EXPECT_FALSE(reader.finish()) << "a line without its line feed is dropped";

  A2aStreamReader open;
  // A data line that has its line feed still counts when the stream ends before the blank line, so
  // finish returns it as an event.
  ASSERT_TRUE(open.push_chunk("data: last\n"));
  EXPECT_EQ(open.finish(), std::vector<std::string>{"last"});

  // One event may not grow past 16 MiB, however it is cut into lines.
  A2aStreamReader flood;
  const std::string line = "data: " + std::string(1 << 20, 'x') + "\n";
  std::expected<std::vector<std::vector<std::string>>, std::string> fed;
  // No blank line is sent, so the pushes all add to one event, 1 MiB of data at a time. By the
  // seventeenth the data alone is 17 MiB, and the loop stops at the first error.
  for (int i = 0; i < 17 && fed; ++i) fed = flood.push_chunk(line);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "A2A SubscribeToTask stream read failed: an event is larger than 16 MiB");
}

TEST(A2aTaskStream, CancelTaskEndsTheWait) {
  A2aFake fake;
  // The reply is sent in 40-byte pieces and held back part way, so the run is still waiting on the
  // stream when the cancel comes.
  fake.reply("SubscribeToTask", ScriptedResponse::sse({{event_of(status_update("WORKING"))}, {event_of(status_update("WORKING"))}})
                                    .split_every(40)
                                    .held_after(1));
  fake.result("CancelTask", A2aFake::task("t1", "TASK_STATE_CANCELED"));
  // The request count shows that the subscription has arrived, and the further 200 ms give the run
  // time to start reading.
  std::thread canceller([&] {
    fake.server().wait_for_requests(1, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(a2a_cancel_task(agent_runtime(), testing::agent_for(fake), "t1"));
  });
  auto followed = follow(fake);
  canceller.join();
  // The held reply is let go before the first ASSERT, which might otherwise leave the test with
  // the server still holding it.
  fake.server().release_held();
  ASSERT_FALSE(followed.result);
  EXPECT_TRUE(followed.result.error().starts_with("operation.cancelled:")) << followed.result.error();
  // A cancelled stream must not fall back to polling as a short one does.
  EXPECT_TRUE(fake.calls("GetTask").empty());
  // The signal stays fired until the task is released: a later wait ends at once.
  EXPECT_TRUE(agent_runtime().task_cancellation("t1").is_cancelled());
  // The runtime keeps the signal by task id across calls, and other tests use t1 too, so a signal
  // left fired would cancel their runs.
  agent_runtime().release_task("t1");
  EXPECT_FALSE(agent_runtime().task_cancellation("t1").is_cancelled());
  agent_runtime().release_task("t1");
}

}  // namespace
}  // namespace morvane::a2a::task_stream_test
