#include <gtest/gtest.h>

#include <string>

#include "chat_program.hpp"
#include "headless_program.hpp"

namespace morvane::app::testing {
namespace {

TEST(ChatRunHeadlessTest, SendRefusesBadMessagesAndAnUnselectedEndpoint) {
  TempFolder home;
  FakeProviderServer server;
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server, /*selected=*/false);

  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"path", "/tmp/a" + std::to_string(i)}});
  const json long_path = json::array({{{"path", "/" + std::string(32768, 'p')}}});
  struct Case {
    std::string label;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"content above 256 KB", {{"content", std::string(262145, 'a')}}, "Message content cannot exceed 256 KB."},
      {"21 attachments", {{"content", "hi"}, {"attachments", many}}, "Message attachments exceed the allowed count or path size."},
      {"a path above 32 KB", {{"content", "hi"}, {"attachments", long_path}},
       "Message attachments exceed the allowed count or path size."},
      {"nothing", {{"content", " \n\t "}}, "Message content or attachments are required"},
      // Exactly 256 KB passes the size check and meets the endpoint check.
      {"an endpoint not selected", {{"content", std::string(262144, 'a')}}, "No active model endpoint is configured."},
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["conversationId"] = id;
    json answer = program.ask("send_message", args);
    EXPECT_EQ(answer["ok"], false) << c.label;
    EXPECT_EQ(answer["error"], c.error) << c.label;
  }
  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_TRUE(state["messages"].empty()) << state;
  EXPECT_TRUE(state["runs"].empty()) << state;
  EXPECT_EQ(server.request_count(), 0u);
  program.stop();
}

TEST(ChatRunHeadlessTest, AMessageStreamsItsAnswerAndCompletesTheRun) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(streamed_answer({"Hel", "lo ", "there"}));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  json sent = program.value("send_message", {{"conversationId", id}, {"content", "  Say hello  "}});
  json done = program.wait_progress("completed", "Run completed");
  ASSERT_FALSE(done.is_null());

  const auto progress = program.events("agent-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0]["sequence"], 1);
  EXPECT_EQ(progress[0]["status"], "running");
  EXPECT_EQ(progress[0]["action"], "Planning next turn");
  EXPECT_EQ(progress[0]["conversationId"], id);
  EXPECT_EQ(progress[0]["progressEvent"]["kind"], "thinking");
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i]["sequence"].get<std::uint64_t>(), progress[i - 1]["sequence"].get<std::uint64_t>());
  std::string streamed;
  for (const auto& delta : program.events("agent-stream"))
    if (delta["kind"] == "text_delta") streamed += delta["delta"].get<std::string>();
  EXPECT_EQ(streamed, "Hello there");

  json state = program.value("get_conversation_state", {{"id", id}});
  ASSERT_EQ(state["messages"].size(), 2u) << state;
  EXPECT_EQ(state["messages"][0]["role"], "user");
  EXPECT_EQ(state["messages"][0]["content"], "Say hello");
  EXPECT_EQ(state["messages"][1]["role"], "assistant");
  EXPECT_EQ(state["messages"][1]["content"], "Hello there");
  ASSERT_EQ(state["runs"].size(), 1u) << state;
  EXPECT_EQ(state["runs"][0]["status"], "completed") << state["runs"];
  EXPECT_EQ(state["activeRun"]["summary"], "Hello there");
  EXPECT_EQ(state["conversation"]["title"], "Say hello");
  program.stop();
}

TEST(ChatRunHeadlessTest, AMessageDuringTheLastModelCallIsQueuedAndStartsTheNextRun) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(streamed_answer({"First answer"}).held());
  server.enqueue(streamed_answer({"Second answer"}));
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "First"}});
  ASSERT_TRUE(server.wait_for_requests(1, kBound));
  json queued = program.value("send_message", {{"conversationId", id}, {"content", "Also this"}});
  ASSERT_EQ(queued["pendingSteers"].size(), 1u) << queued;
  EXPECT_EQ(queued["pendingSteers"][0]["content"], "Also this");
  EXPECT_EQ(queued["runs"].size(), 1u) << "a steer starts no run of its own";
  EXPECT_EQ(queued["activeRun"]["status"], "running");

  server.release_held();
  const json first = program.wait_progress("completed", "Run completed");
  ASSERT_FALSE(first.is_null());
  const json second = program.wait_event("agent-progress", [&](const json& p) {
    return p["status"] == "completed" && p["runId"] != first["runId"];
  });
  ASSERT_FALSE(second.is_null());

  json state = program.value("get_conversation_state", {{"id", id}});
  EXPECT_TRUE(state["pendingSteers"].empty()) << state;
  EXPECT_EQ(state["runs"].size(), 2u);
  std::vector<std::string> transcript;
  for (const auto& message : state["messages"])
    transcript.push_back(message["role"].get<std::string>() + ":" + message["content"].get<std::string>());
  EXPECT_EQ(transcript, (std::vector<std::string>{"user:First", "assistant:First answer", "user:Also this",
                                                   "assistant:Second answer"}));
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[1].body.find("Also this"), std::string::npos) << "the follow-up run sends the steer";
  program.stop();
}

TEST(ChatRunHeadlessTest, StopDuringAModelCallFailsTheRunOnce) {
  TempFolder home;
  FakeProviderServer server;
  server.enqueue(answer_reply("Too late").held());
  ChatProgram program(home);
  const std::string id = program.new_conversation();
  program.save_endpoint(server);

  program.value("send_message", {{"conversationId", id}, {"content", "Work slowly"}});
  ASSERT_TRUE(server.wait_for_requests(1, kBound));
  json stopped = program.value("stop_active_run", {{"conversationId", id}});
  EXPECT_EQ(stopped["activeRun"]["status"], "failed") << stopped;
  EXPECT_EQ(stopped["activeRun"]["summary"], "Stopped by user");
  const json event = program.wait_progress("failed", "Run stopped");
  EXPECT_EQ(event["error"], "Stopped by user.");
  EXPECT_EQ(event["progressEvent"]["detail"], "Stopped by user.");

  json again = program.ask("stop_active_run", {{"conversationId", id}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "This conversation has no running process.");

  // The late reply changes nothing once the program has let the run end.
  server.release_held();
  program.stop();
  Database db(home.path() / "com.morvane.desktop");
  EXPECT_EQ(db.text("SELECT status || '|' || summary FROM execution_runs"), "failed|Stopped by user");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM execution_messages WHERE role = 'assistant'"), "0");
  const auto completed = program.events("agent-progress");
  for (const auto& p : completed) EXPECT_NE(p["action"], "Run completed") << p;
}

}  // namespace
}  // namespace morvane::app::testing
