/*
 * Checks how the answer to an approval request goes back to the remote task, and what follows when
 * sending it fails. Each test scripts an A2aFake, calls decide, which goes through
 * resume_run_control, and compares the outcome or error text with the calls recorded. Replies are
 * queued per method and used up in order, and one fake serves a whole test. The sections of a test
 * therefore depend on their order, and the call counts are running totals.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_agent.hpp"

namespace morvane::a2a::run_control_decision_test {
namespace {

using morvane::testing::A2aFake;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

// A request that decide accepts as it stands, so a test changes just the field it is about. The
// message id is fixed so that the sent message can be compared whole, and the approval id has
// spaces around it so that any trimming would show.
records::A2aRunControlRequest approval_request() {
  records::A2aRunControlRequest request;
  request.task_id = "t1";
  request.context_id = "ctx-1";
  request.remote_state = "TASK_STATE_INPUT_REQUIRED";
  request.extension_type = "pelko.run_control";
  request.version = "1";
  request.approval_id = " a1 ";
  request.allowed_actions = {"approve", "reject"};
  request.continuation_message_id = "c0ffee00-0000-4000-8000-000000000001";
  request.summary = "Delete it?";
  request.raw_task = json::object();
  return request;
}

// The remote task as GetTask reports it while it waits for a decision. The id passed in decides
// whether it still asks for the approval just answered, " a1 ", or for another one.
json waiting_task(const std::string& approval_id) {
  const json part = {{"data",
                      {{"type", "pelko.run_control"}, {"version", "1"}, {"actionRequired", "approve"}, {"approvalId", approval_id}}}};
  return A2aFake::task("t1", "TASK_STATE_INPUT_REQUIRED", {}, A2aFake::status_message(json::array({part})));
}

std::expected<RemoteTaskOutcome, std::string> decide(const A2aFake& fake, const std::string& action,
                                                     records::A2aRunControlRequest request = approval_request()) {
  return agent_runtime().resume_run_control(testing::agent_for(fake), request, action, {});
}

TEST(A2aRunControlDecision, TheDecisionGoesBackIntoTheSameTask) {
  A2aFake fake;
  fake.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_COMPLETED", {"deleted"})}});
  // The action is trimmed and lowercased before it is checked and sent: " REJECT " travels as
  // reject.
  auto outcome = decide(fake, " REJECT ");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(std::get<RemoteTaskCompleted>(*outcome).text, "deleted");
  const auto sent = fake.calls("SendMessage");
  ASSERT_EQ(sent.size(), 1u);
  // The whole message is compared, so an extra or missing member fails the test. The task and
  // context ids tie the answer to the waiting task instead of opening a new one.
  EXPECT_EQ(sent[0]["params"]["message"],
            json::parse(R"({"messageId":"c0ffee00-0000-4000-8000-000000000001","role":"ROLE_USER","taskId":"t1",
                            "contextId":"ctx-1","parts":[{"data":{"type":"pelko.run_control","version":"1",
                            "action":"reject","approvalId":" a1 "}}]})"));

  auto resume = approval_request();
  resume.allowed_actions = {"resume"};
  auto refused = decide(fake, "approve", resume);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A2A run-control action 'approve' is not allowed; expected one of resume");
  auto no_id = approval_request();
  // An approval must name what it approves, so the decision fails before a request goes out.
  no_id.approval_id.reset();
  EXPECT_EQ(decide(fake, "approve", no_id).error(), "A2A run-control approval is missing approvalId");
  EXPECT_EQ(fake.calls("SendMessage").size(), 1u) << "refused decisions send nothing";
}

TEST(A2aRunControlDecision, TransientFailuresAreSentAgainWithTheSameMessageId) {
  A2aFake fake;
  fake.reply("SendMessage", ScriptedResponse::json(503, "{}"));
  fake.result("SendMessage", {{"task", A2aFake::task("t1", "COMPLETED", {"ok"})}});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(decide(fake, "approve"));
  // The 503 is followed by a pause of at least 200 ms before the second attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  const auto sent = fake.calls("SendMessage");
  ASSERT_EQ(sent.size(), 2u);
  // The same message id lets the receiver recognise the second send as a repeat, in case the first
  // had taken effect after all.
  EXPECT_EQ(sent[0]["params"]["message"]["messageId"], sent[1]["params"]["message"]["messageId"]);

  fake.reply("SendMessage", ScriptedResponse::json(404, "{}"));
  auto missing = decide(fake, "approve");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "A2A SendMessage returned HTTP 404");
  EXPECT_EQ(fake.calls("SendMessage").size(), 3u) << "a 404 is not repeated";

  // Three 502 replies use up the attempts. The total goes from 3 to 6, and a fourth attempt would
  // make it 7.
  for (int i = 0; i < 3; ++i) fake.reply("SendMessage", ScriptedResponse::json(502, "{}"));
  EXPECT_EQ(decide(fake, "approve").error(), "A2A SendMessage returned HTTP 502");
  EXPECT_EQ(fake.calls("SendMessage").size(), 6u) << "three attempts at most";
}

TEST(A2aRunControlDecision, ATaskNoLongerWaitingIsReconciled) {
  A2aFake fake;
  const std::string refused = "A2A SendMessage JSON-RPC error -32602: Task is not waiting for input";
  // This refusal means the task has moved on, so the runtime asks GetTask where it stands. The
  // task still names " a1 ", and handing that back would put the same question to the user again,
  // so the outcome is an error.
  fake.error("SendMessage", -32602, "Task is not waiting for input");
  fake.result("GetTask", waiting_task(" a1 "));
  auto again = decide(fake, "approve");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), refused +
                               "; remote task 't1' still requests the already-resolved approval ' a1 ', so Morvane "
                               "will not ask for it again");

  fake.error("SendMessage", -32602, "Task is not waiting for input");
  // The task has finished in the meantime, so its result is returned as if the decision had gone
  // through.
  fake.result("GetTask", A2aFake::task("t1", "TASK_STATE_COMPLETED", {"done meanwhile"}));
  auto completed = decide(fake, "approve");
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(std::get<RemoteTaskCompleted>(*completed).text, "done meanwhile");

  fake.error("SendMessage", -32602, "Task is not waiting for input");
  // The id a2 differs from the one answered, so this is a new question and is handed back as a
  // request for input.
  fake.result("GetTask", waiting_task("a2"));
  auto other = decide(fake, "approve");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(std::get<RemoteTaskInputRequired>(*other).run_control->approval_id, "a2");

  fake.error("SendMessage", -32602, "Task is not waiting for input");
  // When the look-up fails too, the error keeps the first refusal and adds the reason for the
  // second.
  fake.reply("GetTask", ScriptedResponse::json(500, "{}"));
  EXPECT_EQ(decide(fake, "approve").error(),
            refused + "; failed to reconcile remote task 't1': A2A GetTask returned HTTP 500");

  // The code is the same but the text is not, so no look-up follows. The four GetTask calls are
  // one for each section above, which also shows that the 500 was not repeated.
  fake.error("SendMessage", -32602, "bad params");
  EXPECT_EQ(decide(fake, "approve").error(), "A2A SendMessage JSON-RPC error -32602: bad params");
  EXPECT_EQ(fake.calls("GetTask").size(), 4u);
}

}  // namespace
}  // namespace morvane::a2a::run_control_decision_test
