/*
 * Runs remote tasks from the first message to their outcome against A2aFake, which answers
 * JSON-RPC methods with scripted replies and records the calls it gets. A test queues its replies
 * first, then build_a2a_message sends the task, polls GetTask while the state is a working one,
 * and gives back a completed outcome, one that waits for input, or an error text. The recorded
 * calls then show what was sent and how often. The stop test cancels from a second thread while
 * the polling is under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_agent.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::a2a::remote_task_test {
namespace {

using morvane::testing::A2aFake;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

// The defaults test the clean-up of the texts: the task has spaces around it and the context is a
// single blank. The message sent must hold the trimmed task and the success criteria, with no
// context section.
std::expected<RemoteTaskOutcome, std::string> call(const A2aFake& fake, const std::string& task = "  sum 2+2 ",
                                                   const async::CancellationToken& cancel = {}) {
  return build_a2a_message(agent_runtime(), testing::agent_for(fake), task, " ", "a number", std::nullopt, cancel);
}

TEST(A2aRemoteTask, AWorkingTaskIsPolledUntilItCompletes) {
  A2aFake fake;
  fake.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_WORKING")}});
  // This queued reply serves the first poll, and the task set on the next line serves the second,
  // hence the two GetTask calls expected below.
  fake.result("GetTask", A2aFake::task("t1", "TASK_STATE_WORKING"));
  fake.set_task(A2aFake::task("t1", "TASK_STATE_COMPLETED", {"4", "x"}));
  auto outcome = call(fake);
  ASSERT_TRUE(outcome) << outcome.error();
  auto* done = std::get_if<RemoteTaskCompleted>(&*outcome);
  ASSERT_NE(done, nullptr);
  // Of the two texts given to the completed task, 4 and x, the outcome takes the first.
  EXPECT_EQ(done->text, "4");
  EXPECT_EQ(done->raw["status"]["state"], "TASK_STATE_COMPLETED");

  const auto sent = fake.calls("SendMessage");
  ASSERT_EQ(sent.size(), 1u);
  const json& message = sent[0]["params"]["message"];
  EXPECT_EQ(message["role"], "ROLE_USER");
  EXPECT_EQ(message["parts"], json::parse(R"([{"text":"sum 2+2\n\nSuccess criteria:\na number"}])"));
  // The pattern is that of a random UUID: the third group starts with the version digit 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(morvane::testing::whole_match(message["messageId"].get<std::string>(),
                                            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_FALSE(message.contains("metadata"));
  EXPECT_EQ(fake.calls("GetTask").size(), 2u);
  EXPECT_EQ(fake.calls("GetTask")[0]["params"], json({{"id", "t1"}}));
}

TEST(A2aRemoteTask, MetadataGivesIdsAndTravelsWhole) {
  // An id is lifted out of the metadata when it is a string. The taskId here is the number 7, so
  // the message gets no taskId of its own, yet the metadata still carries the 7 unchanged.
  const json message = a2a_tool_message("t", std::nullopt, std::nullopt,
                                        json{{"taskId", 7}, {"contextId", "c"}, {"messageId", "m-1"}});
  EXPECT_EQ(message["messageId"], "m-1");
  EXPECT_FALSE(message.contains("taskId"));
  EXPECT_EQ(message["contextId"], "c");
  EXPECT_EQ(message["metadata"]["taskId"], 7);
  EXPECT_EQ(a2a_tool_message(" t ", " c ", std::nullopt, std::nullopt)["parts"][0]["text"], "t\n\nContext:\nc");
}

TEST(A2aRemoteTask, RepliesAndEndStatesGiveTheirTexts) {
  struct Case {
    json result;
    std::string expected;  // "=" then the completed text, else the error text
  };
  // A null member counts as absent, so a message beside a null task passes, while two nulls leave
  // nothing to read. A statusUpdate that is not null is refused even beside a good task. States
  // are read with or without the TASK_STATE_ prefix and in any letter case, but error texts repeat
  // them as the agent wrote them. In the last row the id sits under taskId, which does not count,
  // and a working task without an id cannot be polled.
  const std::vector<Case> cases = {
      {{{"message", {{"role", "ROLE_AGENT"}, {"parts", json::array({{{"text", " hi "}}})}}}, {"task", nullptr}}, "=hi"},
      {{{"message", {{"parts", json::array()}}}}, "=A2A agent completed with a message containing no text parts"},
      {{{"task", A2aFake::task("t1", "TASK_STATE_FAILED")}},
       "A2A task for 'peer' ended in state 'TASK_STATE_FAILED': No additional error detail was returned"},
      {{{"task", A2aFake::task("t1", "rejected", {}, A2aFake::status_message(json::array({{{"text", "no"}}})))}},
       "A2A task for 'peer' ended in state 'rejected': no"},
      {{{"task", A2aFake::task("t1", "COMPLETED")}}, "=A2A task completed without a text artifact"},
      {{{"task", A2aFake::task("t1", "TASK_STATE_COMPLETED")}, {"statusUpdate", {{"taskId", "t1"}}}},
       "A2A SendMessage protocol error: statusUpdate and artifactUpdate are streaming payloads"},
      {{{"task", A2aFake::task("t1", "COMPLETED", {"x"})}, {"statusUpdate", nullptr}}, "=x"},
      {{{"task", A2aFake::task("t1", "COMPLETED")}, {"message", {{"parts", json::array()}}}},
       "A2A SendMessage protocol error: result must contain exactly one of task or message"},
      {{{"task", nullptr}, {"message", nullptr}},
       "A2A SendMessage protocol error: result must contain exactly one non-null task or message"},
      {{{"task", "t1"}}, "A2A SendMessage protocol error: task must be an object"},
      {{{"message", 1}}, "A2A SendMessage protocol error: message must be an object"},
      {json::array(), "A2A SendMessage protocol error: result must be an object"},
      {{{"task", {{"taskId", "t1"}, {"status", {{"state", "WORKING"}}}}}},
       "A2A agent 'peer' returned a working task without an id"},
  };
  A2aFake fake;
  // The replies are queued for the whole table at once and used up in order, so each row must
  // cause exactly one SendMessage. A row that sent none or two would shift the replies of the rows
  // after it.
  for (const auto& c : cases) fake.result("SendMessage", c.result);
  for (const auto& c : cases) {
    auto outcome = call(fake);
    if (c.expected.starts_with("=")) {
      ASSERT_TRUE(outcome) << c.result.dump() << ": " << outcome.error();
      EXPECT_EQ(std::get<RemoteTaskCompleted>(*outcome).text, c.expected.substr(1));
    } else {
      ASSERT_FALSE(outcome) << c.result.dump();
      EXPECT_EQ(outcome.error(), c.expected);
    }
  }
  // A completed task without artifact text answers with the last agent message of its history.
  json task = A2aFake::task("t1", "COMPLETED");
  // Taking the first agent entry would give "first". The expected "second" also shows that the
  // role Agent counts the same as ROLE_AGENT.
  task["history"] = json::array({{{"role", "ROLE_AGENT"}, {"parts", json::array({{{"text", "first"}}})}},
                                 {{"role", "ROLE_USER"}, {"parts", json::array({{{"text", "user"}}})}},
                                 {{"role", "Agent"}, {"parts", json::array({{{"text", "second"}}})}}});
  fake.result("SendMessage", {{"task", task}});
  EXPECT_EQ(std::get<RemoteTaskCompleted>(*call(fake)).text, "second");
}

TEST(A2aRemoteTask, AnInputRequestCarriesTheRunControlRequest) {
  A2aFake fake;
  // The action is recognised despite its spaces and capital letter. The approval id keeps its
  // spaces, because it has to go back to the remote agent exactly as it came.
  const json part = {{"data",
                      {{"type", "pelko.run_control"}, {"version", "1"}, {"actionRequired", " Approve "}, {"approvalId", " a1 "}}}};
  fake.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_INPUT_REQUIRED", {},
                                                     A2aFake::status_message(json::array({{{"text", "Delete it?"}}, part})))}});
  auto outcome = call(fake);
  ASSERT_TRUE(outcome) << outcome.error();
  const auto& waiting = std::get<RemoteTaskInputRequired>(*outcome);
  EXPECT_EQ(waiting.summary, "Delete it?");
  ASSERT_TRUE(waiting.run_control);
  EXPECT_EQ(waiting.run_control->approval_id, " a1 ");
}

TEST(A2aRemoteTask, AStoppedRunEndsThePollingWait) {
  A2aFake fake;
  fake.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_WORKING")}});
  fake.set_task(A2aFake::task("t1", "TASK_STATE_WORKING"));
  async::CancellationToken cancel;
  // Two requests mean that SendMessage and the first GetTask have reached the server, so the
  // cancel arrives during polling and not before it. The ten seconds bound the wait if the second
  // request never comes.
  std::thread stopper([&] {
    fake.server().wait_for_requests(2, std::chrono::seconds(10));
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  // The agent has a time-out of 600 seconds and polls every second. An end within the 30 seconds
  // checked below can therefore not come from the time-out.
  auto outcome = build_a2a_message(agent_runtime(), testing::agent_for(fake, 600, 1), "t", std::nullopt, std::nullopt,
                                   std::nullopt, cancel);
  // The thread is joined before the first ASSERT: leaving the test with a joinable std::thread
  // would terminate the whole process.
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("operation.cancelled:")) << outcome.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const auto polls = fake.calls("GetTask").size();
  // The pause is longer than the one-second poll interval, so a poller still alive would add a
  // call to the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(fake.calls("GetTask").size(), polls) << "no poll after the stop";
}

TEST(A2aRemoteTask, ATaskThatStaysWorkingTimesOut) {
  A2aFake fake;
  fake.result("SendMessage", {{"task", A2aFake::task("t1", "WORKING")}});
  // The polled task says input-required but carries no status message. The run must not hand that
  // back as a request for input, and ends with the time-out instead.
  fake.set_task(A2aFake::task("t1", "input-required"));
  // One second, polled every two: one poll, then the time-out.
  auto outcome = build_a2a_message(agent_runtime(), testing::agent_for(fake, 1, 2), "t", std::nullopt, std::nullopt,
                                   std::nullopt, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "A2A task for 'peer' timed out after 1 seconds");
  EXPECT_EQ(fake.calls("GetTask").size(), 1u);
}

}  // namespace
}  // namespace morvane::a2a::remote_task_test
