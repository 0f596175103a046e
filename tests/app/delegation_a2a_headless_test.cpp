// Delegation tasks handed to a started remote agent, as the root model
// dispatches them: the fake provider plays the root model, the A2A fake the
// remote agent, followed by polling.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "a2a_fake/a2a_fake.hpp"
#include "delegation/remote_worker.hpp"
#include "delegation_program.hpp"

namespace morvane::app::testing {
namespace {

using delegating::DelegationProgram;
using morvane::testing::A2aFake;

// A task the answer made ready again; the program's dispatcher may have
// taken it up already.
bool released(const json& status) { return status == "ready" || status == "running"; }

// A remote task t1 in context c1.
json remote_task(const std::string& state, std::optional<json> status_message = std::nullopt) {
  // Tests compare stored results with a second call of this helper, so equal arguments must give
  // equal objects.
  json task = A2aFake::task("t1", state, {}, std::move(status_message));
  task["contextId"] = "c1";
  return task;
}

// The remote state is the same as for a plain input request. Only this data part makes the task
// wait for approval instead of input.
json run_control_task() {
  const json part = {
      {"data", {{"type", "pelko.run_control"}, {"version", "1"}, {"actionRequired", "approve"}, {"approvalId", "a1"}}}};
  return remote_task("TASK_STATE_INPUT_REQUIRED", A2aFake::status_message(json::array({part})));
}

// The objective of the brief a SendMessage carries, or "" for a follow-up.
std::string brief_objective(const json& body) {
  // The brief travels as JSON text in the first part, while a follow-up carries a data part and so
  // gives "". The body must already hold params, message and parts, because a const lookup does
  // not create missing keys. Text that is not JSON makes the parse throw.
  const json& parts = body["params"]["message"]["parts"];
  if (!parts.is_array() || parts.empty() || !parts[0].contains("text")) return "";
  return json::parse(parts[0]["text"].get<std::string>()).value("objective", "");
}

// Checks the condition every 25 ms until it holds or the bound has passed. The condition runs
// before the clock is looked at, so it is tried at least once even with a bound of zero, and once
// more after the last sleep. The bound does not interrupt a condition that itself blocks.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// Joins the program, its fake model server and a fake remote agent. A typical test first sets the
// agent's replies, then lets the root model dispatch a task, and finally compares the stored task
// with the calls the agent received. Replies are set before the dispatch because the task may be
// sent as soon as it exists.
class DelegationA2aHeadless : public ::testing::Test, public DelegationProgram {
 protected:
  // The base class and the agent member exist before this body runs, so the card address is
  // available. The id has to be stored before the start command and before any a2a_task call.
  // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
  DelegationA2aHeadless() {
    agent_id_ = program_.value("save_a2a_agent", {{"config", agent_config(true)}})["id"];
    EXPECT_EQ(program_.value("start_a2a_agent", {{"id", agent_id_}})["state"], "running");
  }

  json agent_config(bool enabled) const {
    json config = {{"name", "Peer"},          {"cardUrl", agent_.card_url()}, {"enabled", enabled},
                   {"timeoutSeconds", 300},   {"pollingIntervalSeconds", 1}};
    // Without an id the save creates the agent, as in the constructor. Later calls carry the id
    // and so change that same agent, for example to disable it.
    if (!agent_id_.empty()) config["id"] = agent_id_;
    return config;
  }

  // The capability id ties the task to the agent saved by the constructor; tests overwrite single
  // fields to get invalid, missing or slow variants.
  json a2a_task(const std::string& objective) const {
    return {{"objective", objective},
            {"assignedCapabilityId", "a2a-agent:" + agent_id_},
            {"delegationMode", "a2a"},
            {"contextPolicy", "none"}};
  }

  // The root model makes a plan and dispatches these tasks into it.
  std::pair<std::string, json> dispatch(const std::vector<json>& tasks) {
    // Tool outputs are numbered from 1 across the test. With no earlier calls the plan is output 1
    // and the dispatch output 2; a later dispatch continues from the count reached by then.
    const int first = calls() + 1;
    send({{"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
    const json created = output(first);
    EXPECT_TRUE(created["output"]["id"].is_string()) << created;
    // Falls back to an empty id so that a failed creation shows up as the expectation above with
    // its answer, not as a type exception from get.
    const std::string plan_id = created["output"]["id"].is_string() ? created["output"]["id"].get<std::string>() : "";
    send({{"internal.delegation.dispatch", {{"planId", plan_id}, {"tasks", tasks}}}});
    const json dispatched = output(first + 1);
    EXPECT_TRUE(dispatched["output"].is_array()) << dispatched;
    // Callers pick tasks by index, relying on the output keeping the order in which they were
    // passed in.
    return {plan_id, dispatched["output"]};
  }
  std::pair<std::string, std::string> dispatch_one(const json& task) {
    auto [plan_id, tasks] = dispatch({task});
    return {plan_id, tasks[0]["id"]};
  }

  // The root's next wait for events, which starts the plan's runner.
  void await_events(const std::string& plan_id) {
    send({{"internal.delegation.await_event", {{"planId", plan_id}, {"afterSequence", 0}, {"timeoutSeconds", 1}}}});
  }

  // Keeps only the payloads of remote progress events, in the order the command lists them, so
  // tests can check the sequence of remote states.
  std::vector<json> remote_progress(const std::string& plan_id) {
    std::vector<json> out;
    for (const auto& event : program_.value("list_delegation_events", {{"planId", plan_id}, {"afterSequence", 0}}))
      if (event["eventType"] == "task.remote_progress") out.push_back(event["payload"]);
    return out;
  }

  std::vector<json> sent_messages() const {
    std::vector<json> out;
    for (const auto& body : agent_.calls("SendMessage")) out.push_back(body["params"]["message"]);
    return out;
  }

  // Waits up to ten seconds, since the program writes its log on its own schedule.
  bool stderr_has(const std::string& line) { return program_.child().wait_for_stderr(line, std::chrono::seconds(10)); }

  A2aFake agent_{false};
  // Empty until the constructor has saved the agent; agent_config uses that to tell a first save
  // from an update.
  std::string agent_id_;
};

TEST_F(DelegationA2aHeadless, ListAgentsNamesTheStartedAgentAfterTheLocalOne) {
  send({{"internal.delegation.list_agents", json::object()}});
  const json agents = output(1)["output"]["agents"];
  // The fatal check protects the access to index 1 below.
  ASSERT_EQ(agents.size(), 2u) << agents;
  EXPECT_EQ(agents[0]["capabilityId"], "local-agent:default");
  EXPECT_EQ(agents[1]["capabilityId"], "a2a-agent:" + agent_id_);
  EXPECT_EQ(agents[1]["delegationMode"], "a2a");
}

// The brief goes out once, the working task is followed to its end, and
// every update of it is recorded on the task.
TEST_F(DelegationA2aHeadless, ATaskIsSentAsABriefAndFollowedUntilItCompletes) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_WORKING")}});
  // The send is answered with a working task and the poll with a completed one, so the program has
  // to poll at least once to see the end.
  agent_.set_task(remote_task("TASK_STATE_COMPLETED"));
  const auto [plan_id, task_id] = dispatch_one(a2a_task("sum"));
  const json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "completed") << task;
  // The remote task carries no text, so the summary is a fixed sentence. In the approval test the
  // finished task says "done", and that becomes the summary.
  EXPECT_EQ(task["result"], (json{{"summary", "Remote A2A task completed."},
                                  {"result", remote_task("TASK_STATE_COMPLETED")},
                                  {"remoteTaskId", "t1"},
                                  {"remoteContextId", "c1"}}));
  EXPECT_EQ(task["remoteTaskId"], "t1");
  EXPECT_EQ(task["remoteContextId"], "c1");

  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 1u);
  // The brief is JSON indented by two spaces with sorted keys. Fields the task did not set are
  // still written, as empty lists or null.
  const std::string brief =
      "{\n  \"completionCriteria\": [],\n  \"context\": [],\n  \"inputArtifacts\": [],\n  \"objective\": \"sum\",\n"
      "  \"outputSchema\": null\n}";
  // The message id is derived from the task id alone. Comparing the whole object also proves that
  // the first message names no remote task or context, as none exists yet.
  EXPECT_EQ(sent[0], (json{{"messageId", delegation::a2a_message_id(task_id)},
                           {"role", "ROLE_USER"},
                           {"parts", json::array({{{"text", brief}}})}}));
  const auto progress = remote_progress(plan_id);
  // One entry comes from the answer to the send and one from the poll that saw the end.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], (json{{"remoteContextId", "c1"}, {"remoteState", "TASK_STATE_WORKING"}, {"remoteTaskId", "t1"}}));
  EXPECT_EQ(progress[1]["remoteState"], "TASK_STATE_COMPLETED");
  EXPECT_TRUE(agent_.calls("CancelTask").empty());
  EXPECT_TRUE(worker_requests().empty());
}

TEST_F(DelegationA2aHeadless, RemoteEndsAndRefusalsAreRecordedWithTheirTexts) {
  const json silent = {{"messageId", "m9"}, {"role", "ROLE_AGENT"}, {"parts", json::array({{{"data", {{"x", 1}}}}})}};
  // This state lacks the TASK_STATE_ prefix used elsewhere and must still count as a failed end;
  // the error repeats it as received.
  const json failed = remote_task("FAILED");
  for (int i = 0; i < 2; ++i) {
    // The two valid tasks may reach the agent in either order, so each of the two queued replies
    // looks at the objective and answers to suit it. The third task never gets as far as a send.
    agent_.reply_with("SendMessage", [silent, failed](const json& body) {
      if (brief_objective(body) == "silent") return A2aFake::envelope(body["id"], {{"message", silent}});
      return A2aFake::envelope(body["id"], {{"task", failed}});
    });
  }
  json invalid = a2a_task("invalid");
  invalid["assignedCapabilityId"] = "A2A:weather";
  const auto [plan_id, tasks] = dispatch({a2a_task("silent"), a2a_task("failed"), invalid});

  struct Case {
    std::size_t index;
    std::string status;
    json summary;
    json error;
  };
  // The index is the position in the dispatch. A null error means the stored errorMessage must be
  // null, while a null summary means that the summary is not checked.
  const std::vector<Case> cases = {
      {0, "completed", "Remote agent returned a message without text parts.", nullptr},
      {1, "failed", nullptr, "Remote A2A task ended in state 'FAILED': " + failed.dump()},
      {2, "failed", nullptr, "Invalid A2A worker capability 'A2A:weather'."},
  };
  for (const auto& c : cases) {
    const json task = settled(plan_id, tasks[c.index]["id"]);
    EXPECT_EQ(task["status"], c.status) << task;
    EXPECT_EQ(task["errorMessage"], c.error) << task;
    if (!c.summary.is_null()) EXPECT_EQ(task["result"]["summary"], c.summary) << task;
  }
  EXPECT_EQ(settled(plan_id, tasks[0]["id"])["result"]["result"], silent);
  // A failed task still carries the remote ids it reported.
  EXPECT_EQ(settled(plan_id, tasks[1]["id"])["remoteTaskId"], "t1");
  EXPECT_EQ(agent_.calls("SendMessage").size(), 2u);

  // Disables the agent only after the tasks of the first plan have settled, so their outcome
  // cannot be affected.
  program_.value("save_a2a_agent", {{"config", agent_config(false)}});
  json missing = a2a_task("missing");
  // This prefix is accepted, so the failure comes from looking up the agent, unlike "A2A:weather",
  // which is rejected as a capability.
  missing["assignedCapabilityId"] = "a2a:nope";
  const auto [later_plan, later] = dispatch({missing, a2a_task("disabled")});
  EXPECT_EQ(settled(later_plan, later[0]["id"])["errorMessage"], "A2A agent 'nope' was not found.");
  EXPECT_EQ(settled(later_plan, later[1]["id"])["errorMessage"], "A2A agent 'Peer' is disabled.");
  // Still the two sends of the first plan: neither a missing nor a disabled agent leads to a
  // request.
  EXPECT_EQ(agent_.calls("SendMessage").size(), 2u);
}

// An answer the remote task asked for goes into the same remote task, each
// message under an id of its own.
TEST_F(DelegationA2aHeadless, InputGoesIntoTheSameRemoteTaskUnderAFreshId) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_INPUT_REQUIRED")}});
  // Two rounds of input under the default two attempts: the rounds continue
  // the first attempt.
  const auto [plan_id, task_id] = dispatch_one(a2a_task("sum"));
  json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "waiting_for_input") << task;
  EXPECT_EQ(task["result"], (json{{"summary", "Remote A2A task requires input."},
                                  {"remoteTask", remote_task("TASK_STATE_INPUT_REQUIRED")},
                                  {"remoteTaskId", "t1"},
                                  {"remoteContextId", "c1"}}));

  std::vector<std::string> message_ids;
  // The answer 42 is met with another request for input and 43 with completion, so the loop covers
  // a repeated round as well as the final one.
  for (int answer : {42, 43}) {
    const json message = program_.value(
        "send_delegation_message", {{"input", {{"taskId", task_id}, {"kind", "input"}, {"content", {{"answer", answer}}}}}});
    message_ids.push_back(message["id"]);
    EXPECT_TRUE(released(this->task(plan_id, task_id)["status"])) << this->task(plan_id, task_id);
    agent_.result("SendMessage",
                  {{"task", remote_task(answer == 42 ? "TASK_STATE_INPUT_REQUIRED" : "TASK_STATE_COMPLETED")}});
    await_events(plan_id);
    // The agent has seen the brief plus one message per input: 2 sends after the first round, 3
    // after the second. Waiting for that count makes sure the state read next belongs to this
    // round.
    ASSERT_TRUE(wait_until([&] { return agent_.calls("SendMessage").size() == message_ids.size() + 1; }))
        << this->task(plan_id, task_id) << program_.child().stderr_text();
    task = settled(plan_id, task_id);
  }
  EXPECT_EQ(task["status"], "completed") << task;
  // Input continues an attempt and does not use up a retry.
  EXPECT_EQ(task["attemptCount"], 1) << task;
  EXPECT_EQ(task["maxAttempts"], 2) << task;

  const auto sent = sent_messages();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(sent[i]["taskId"], "t1");
    EXPECT_EQ(sent[i]["contextId"], "c1");
    EXPECT_EQ(sent[i]["role"], "ROLE_USER");
    // Index 0 is the brief, so i = 1 carries the answer 42 and i = 2 carries 43.
    EXPECT_EQ(sent[i]["parts"], json::array({{{"data", {{"answer", 41 + i}}}}}));
    // The id combines the task with the stored input message. The task id alone would repeat the
    // id of the brief.
    EXPECT_EQ(sent[i]["messageId"], delegation::a2a_message_id(task_id + ":" + message_ids[i - 1]));
  }
  EXPECT_NE(sent[1]["messageId"], sent[0]["messageId"]);
  EXPECT_NE(sent[2]["messageId"], sent[1]["messageId"]);
}

// An approval the remote agent asked for is answered into the same task.
TEST_F(DelegationA2aHeadless, AnApprovedRunControlRequestContinuesTheRemoteTask) {
  agent_.result("SendMessage", {{"task", run_control_task()}});
  const auto [plan_id, task_id] = dispatch_one(a2a_task("sum"));
  json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "waiting_for_approval") << task;
  const json request = task["result"]["runControl"];
  // The agent named only approve as the required action, yet the stored request offers reject as
  // well.
  EXPECT_EQ(request["allowedActions"], json::array({"approve", "reject"})) << task;
  EXPECT_EQ(request["approvalId"], "a1");
  EXPECT_EQ(task["result"]["remoteTask"], run_control_task());

  program_.value("resolve_delegation_a2a_run_control", {{"taskId", task_id}, {"action", "approve"}});
  EXPECT_TRUE(released(this->task(plan_id, task_id)["status"])) << this->task(plan_id, task_id);
  agent_.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_COMPLETED", {"done"})}});
  await_events(plan_id);
  // Without this wait, reading the second sent message below could run past the end of the list.
  ASSERT_TRUE(wait_until([&] { return agent_.calls("SendMessage").size() == 2u; }));
  task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "completed") << task;
  EXPECT_EQ(task["result"]["summary"], "done");
  EXPECT_EQ(task["result"]["remoteTaskId"], "t1");
  EXPECT_EQ(task["attemptCount"], 1) << task;

  const json decision = sent_messages()[1];
  // The id of the reply is already stored in the request before anyone decides, and the decision
  // must go out under exactly that id.
  EXPECT_EQ(decision["messageId"], request["continuationMessageId"]);
  EXPECT_EQ(decision["taskId"], "t1");
  EXPECT_EQ(decision["parts"][0]["data"]["action"], "approve");
  EXPECT_EQ(decision["parts"][0]["data"]["approvalId"], "a1");
}

// The task's own time limit bounds the wait, below the agent's 300 s.
TEST_F(DelegationA2aHeadless, ATaskOverItsTimeCancelsTheRemoteTask) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_WORKING")}});
  // The remote task never ends by itself, so only the one-second limit set below can finish it.
  agent_.set_task(remote_task("TASK_STATE_WORKING"));
  json slow = a2a_task("slow");
  slow["timeoutSeconds"] = 1;
  const auto [plan_id, task_id] = dispatch_one(slow);
  const json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "timed_out") << task;
  EXPECT_EQ(task["errorMessage"], "Delegation worker exceeded its 1 second timeout.");
  const auto cancels = agent_.calls("CancelTask");
  // At least one cancel is required; the test does not fix how many are sent.
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels[0]["params"]["id"], "t1");
}

TEST_F(DelegationA2aHeadless, ATaskCancelledWhilePolledStaysCancelled) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_WORKING")}});
  agent_.set_task(remote_task("TASK_STATE_WORKING"));
  const auto [plan_id, task_id] = dispatch_one(a2a_task("held"));
  // A first read shows that polling has begun, so the cancel arrives in the middle of the wait and
  // not before the send.
  ASSERT_TRUE(wait_until([&] { return !agent_.calls("GetTask").empty(); }));
  program_.value("cancel_delegation_tasks", {{"taskIds", {task_id}}});

  // The interrupted wait still tries to record a failure, which is refused because the task is
  // already cancelled. Waiting for this log line first means the status check below runs after
  // that late attempt.
  EXPECT_TRUE(stderr_has("[delegation] plan_id=" + plan_id +
                         " phase=transition error=Invalid delegation task transition from 'cancelled' to 'failed'."));
  EXPECT_EQ(task(plan_id, task_id)["status"], "cancelled");
  const auto cancels = agent_.calls("CancelTask");
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels[0]["params"]["id"], "t1");
}

// A program killed while it follows a remote task reads that task again at
// its next start instead of sending the brief a second time.
TEST_F(DelegationA2aHeadless, AfterAKillTheSameRemoteTaskIsReadAgain) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_WORKING")}});
  agent_.set_task(remote_task("TASK_STATE_WORKING"));
  const auto [plan_id, task_id] = dispatch_one(a2a_task("sum"));
  ASSERT_TRUE(wait_until([&] { return !agent_.calls("GetTask").empty(); }));
  // SIGKILL cannot be caught, so no shutdown code runs and the next start has only what was
  // already stored.
  ASSERT_TRUE(program_.child().signal(SIGKILL));
  program_.child().wait_exit(std::chrono::seconds(10));

  ChatProgram again(home_);
  again.value("start_application_services");
  // The key lived in the killed program's in-memory keyring.
  again.save_endpoint(server_, true, 1);
  json task = again.value("get_delegation_plan", {{"planId", plan_id}})["tasks"][0];
  // The start puts the interrupted task back to ready and keeps its remote id, which is what
  // allows reading to resume without a new send.
  EXPECT_EQ(task["status"], "ready") << task;
  EXPECT_EQ(task["remoteTaskId"], "t1");

  agent_.set_task(remote_task("TASK_STATE_COMPLETED"));
  // The agent outlives the killed program and its call counts go on growing, so the resumed reads
  // are measured against this value.
  const std::size_t reads = agent_.calls("GetTask").size();
  server_.enqueue(tool_call_reply("internal.delegation.get_status", {{"planId", plan_id}}, "call_status"));
  server_.enqueue(answer_reply("Done"));
  // The mark is taken before the message is sent, so a run that completes quickly is not missed.
  const std::size_t from = again.mark();
  again.value("send_message", {{"conversationId", conversation_}, {"content", "Go"}, {"runConfig", tool_calls::kPlainRun}});
  again.wait_event("agent-progress", [](const json& p) { return p["status"] == "completed"; }, from);
  ASSERT_TRUE(wait_until([&] {
    task = again.value("get_delegation_plan", {{"planId", plan_id}})["tasks"][0];
    return task["status"] == "completed";
  })) << task;
  EXPECT_GT(agent_.calls("GetTask").size(), reads);
  EXPECT_EQ(agent_.calls("SendMessage").size(), 1u);
  again.stop();
}

// The end of the program gives up the wait without waiting out the task's
// time and without cancelling the remote task: the next start reads it again.
TEST_F(DelegationA2aHeadless, ExitLeavesTheRemoteTaskForTheNextStart) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_WORKING")}});
  agent_.set_task(remote_task("TASK_STATE_WORKING"));
  const auto [plan_id, task_id] = dispatch_one(a2a_task("sum"));
  ASSERT_TRUE(wait_until([&] { return !agent_.calls("GetTask").empty(); }));

  const auto started = std::chrono::steady_clock::now();
  program_.stop();
  // Five seconds is far below the agent's limit of 300, so passing shows that the exit did not
  // wait for the task.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Leaving the wait must not try to record an end for the task, which could otherwise show up as
  // a refused transition.
  EXPECT_EQ(program_.child().stderr_text().find("phase=transition"), std::string::npos);
  EXPECT_TRUE(agent_.calls("CancelTask").empty());

  ChatProgram again(home_);
  again.value("start_application_services");
  const json task = again.value("get_delegation_plan", {{"planId", plan_id}})["tasks"][0];
  EXPECT_EQ(task["status"], "ready") << task;
  EXPECT_EQ(task["remoteTaskId"], "t1");
  again.stop();
}

// Stopping the root run ends the wait on the remote task at once and asks
// the agent to cancel it.
TEST_F(DelegationA2aHeadless, StoppingTheRootRunCancelsTheRemoteTask) {
  agent_.result("SendMessage", {{"task", remote_task("TASK_STATE_WORKING")}});
  agent_.set_task(remote_task("TASK_STATE_WORKING"));
  // The plan is made in a run of its own because the replies queued below need its id in advance.
  send({{"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const std::string plan_id = output(1)["output"]["id"];
  server_.enqueue(tool_call_reply("internal.delegation.dispatch", {{"planId", plan_id}, {"tasks", {a2a_task("held")}}},
                                  "call_dispatch"));
  // The sequence number lies far beyond the few events of this plan and the timeout is 300
  // seconds, so the root run is still waiting when the test stops it.
  server_.enqueue(tool_call_reply("internal.delegation.await_event",
                                  {{"planId", plan_id}, {"afterSequence", 1000000}, {"timeoutSeconds", 300}},
                                  "call_wait"));
  const std::size_t from = program_.mark();
  program_.value("send_message", {{"conversationId", conversation_}, {"content", "Wait"}, {"runConfig", tool_calls::kPlainRun}});
  // The stop must come after polling has begun, otherwise there might be no remote task to cancel.
  ASSERT_TRUE(wait_until([&] { return !agent_.calls("GetTask").empty(); }));
  program_.value("stop_active_run", {{"conversationId", conversation_}});
  program_.wait_event(
      "agent-progress", [](const json& p) { return p["status"] != "running" && p["status"] != "queued"; }, from);

  const std::string task_id = plan(plan_id)["tasks"][0]["id"];
  const json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "failed") << task;
  // Stopping the run leaves the task failed with a cancellation text, whereas cancelling the task
  // directly leaves it cancelled.
  EXPECT_EQ(task["errorMessage"], "operation.cancelled: retry cancelled; remote cancellation was requested.");
  const auto cancels = agent_.calls("CancelTask");
  ASSERT_FALSE(cancels.empty());
  EXPECT_EQ(cancels[0]["params"]["id"], "t1");
  const std::size_t reads = agent_.calls("GetTask").size();
  // The pause is longer than the polling interval of one second, so a poller that was still alive
  // would add at least one read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(agent_.calls("GetTask").size(), reads);
}

}  // namespace
}  // namespace morvane::app::testing
