// The delegation tools as a model meets them: the fake provider plays the
// root model and the workers, the program plans, dispatches and records.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "delegation_program.hpp"

namespace morvane::app::testing {
namespace {

using delegating::DelegationProgram;

constexpr const char* kGroupText =
    "Delegation: durable local and remote worker task planning, dispatch, coordination, artifacts, and reservations. "
    "Use internal.capabilities_search to discover matching capabilities.";

json local_task(const std::string& objective) {
  return {{"objective", objective},
          {"assignedCapabilityId", "local-agent:default"},
          {"delegationMode", "local"},
          {"contextPolicy", "none"}};
}

class DelegationToolsHeadless : public ::testing::Test, public DelegationProgram {
 protected:
  // The root model makes a plan, then dispatches one local task into it:
  // the plan's and the task's ids.
  std::pair<std::string, std::string> dispatch_one(const std::string& objective);
};

// The output object of a successful call, after checking its envelope.
json delegation_output(const json& result, const std::string& effect = "write") {
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["toolEffect"], effect) << result;
  EXPECT_EQ(result["summary"], "Executed delegation capability.") << result;
  EXPECT_EQ(result["requiresFollowUp"], false) << result;
  return result["output"];
}

std::pair<std::string, std::string> DelegationToolsHeadless::dispatch_one(const std::string& objective) {
  const int first = calls() + 1;
  send({{"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const std::string plan_id = delegation_output(output(first))["id"];
  send({{"internal.delegation.dispatch", {{"planId", plan_id}, {"tasks", {local_task(objective)}}}}});
  return {plan_id, delegation_output(output(first + 1))[0]["id"]};
}

std::string error_of(const json& result) {
  EXPECT_EQ(result["ok"], false) << result;
  return result["output"]["error"].is_string() ? result["output"]["error"].get<std::string>() : result.dump();
}

TEST_F(DelegationToolsHeadless, TheFamilyIsOfferedAndAnswersLookupsListingsAndIdleWaits) {
  send({{"internal.delegation.get_status", {{"planId", 3}}},
        {"internal.delegation.list_agents", json::object()},
        {"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find(kGroupText), std::string::npos);
  EXPECT_EQ(error_of(output(1)), "Delegation status/event lookup requires planId.");
  const json agents = delegation_output(output(2), "read_only")["agents"];
  ASSERT_EQ(agents.size(), 1u) << agents;
  EXPECT_EQ(agents[0]["capabilityId"], "local-agent:default");
  const std::string plan_id = delegation_output(output(3))["id"];

  // Past its one event the plan stays idle: the wait times out and echoes the cursor.
  send({{"internal.delegation.await_event", {{"planId", plan_id}, {"afterSequence", 1}, {"timeoutSeconds", 1}}}});
  EXPECT_EQ(delegation_output(output(4), "read_only"),
            (json{{"afterSequence", 1}, {"events", json::array()}, {"timedOut", true}}));
  // A cursor below 0 reads from the start of the log: the plan's own event comes at once.
  send({{"internal.delegation.await_event", {{"planId", plan_id}, {"afterSequence", -5}, {"timeoutSeconds", 1}}}});
  const json from_start = delegation_output(output(5), "read_only");
  EXPECT_EQ(from_start["timedOut"], false) << from_start;
  EXPECT_FALSE(from_start.contains("afterSequence")) << from_start;
  ASSERT_EQ(from_start["events"].size(), 1u) << from_start;
  EXPECT_EQ(from_start["events"][0]["eventType"], "plan.created");
}

// One local task: its worker gets the assignment as its last message and
// its final_response becomes the task's result.
TEST_F(DelegationToolsHeadless, ALocalTaskRunsAsAWorkerAndKeepsItsStructuredResult) {
  const auto [plan_id, task_id] = dispatch_one("sum");
  const json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "completed") << task;
  EXPECT_EQ(task["result"], delegating::task_result("done"));

  const auto workers = worker_requests();
  ASSERT_EQ(workers.size(), 1u);
  // The assignment is the last message of the worker's history.
  std::string text;
  for (const auto& request : server_.requests()) {
    if (delegating::assignment_of(request.body).is_null()) continue;
    const json input = json::parse(request.body)["input"];
    text = input[input.size() - 2]["content"][0]["text"];
  }
  EXPECT_TRUE(text.starts_with("{\n  \"completionCriteria\": [],\n  \"inputArtifacts\": [],\n  \"limits\": {\n    "
                               "\"costMicros\": null,\n    \"modelTurns\": 20,"))
      << text;
  EXPECT_TRUE(text.ends_with("\"type\": \"delegation_assignment\"\n}")) << text;
  EXPECT_EQ(workers[0]["task"], task_id);
  EXPECT_EQ(workers[0]["objective"], "sum");

  program_.stop();
  Database db(data_folder(home_));
  EXPECT_EQ(db.text("SELECT count(*) FROM agent_sessions WHERE id = 'process:delegation:" + task_id + "'"), "1");
}

// A runner claims three tasks at a time and claims again only once all
// three have returned.
TEST_F(DelegationToolsHeadless, ARunnerWorksInBatchesOfThree) {
  script_workers([](const json&) { return delegating::final_response_reply(delegating::task_result("done")).held(); });
  const std::string plan_id = program_.value(
      "create_delegation_plan", {{"input", {{"rootRunId", "r"}, {"conversationId", conversation_}, {"objective", "o"}}}})["id"];
  const json roots = program_.value("dispatch_delegation_tasks",
                                    {{"input", {{"planId", plan_id}, {"tasks", {local_task("a"), local_task("b"), local_task("c")}}}}});
  json child = local_task("child");
  child["parentTaskId"] = roots[0]["id"];
  program_.value("dispatch_delegation_tasks", {{"input", {{"planId", plan_id}, {"tasks", {child, child}}}}});

  send({{"internal.delegation.get_status", {{"planId", plan_id}}}});
  EXPECT_EQ(delegation_output(output(1), "read_only")["tasks"].size(), 5u);
  const auto wait_for = [&](std::size_t count) {
    for (int i = 0; i < 400 && worker_requests().size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return worker_requests().size();
  };
  EXPECT_EQ(wait_for(3), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(worker_requests().size(), 3u);
  server_.release_held();
  EXPECT_EQ(wait_for(5), 5u);
  const json tasks = plan(plan_id)["tasks"];
  for (const auto& task : tasks) EXPECT_EQ(settled(plan_id, task["id"])["status"], "completed");
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 3; ++i) first.push_back(worker_requests()[i]["objective"]);
  std::ranges::sort(first);
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b", "c"}));
}

// Tasks the worker cannot finish are recorded with why; a missing input
// artifact and a capability that is not the local agent cost no model turn.
TEST_F(DelegationToolsHeadless, TasksAWorkerCannotFinishAreRecordedWithTheReason) {
  script_workers([](const json& assignment) {
    ScriptedResponse answer = delegating::final_response_reply(delegating::task_result("late"));
    return assignment["objective"] == "slow" ? std::move(answer).delayed(std::chrono::milliseconds(2000)) : answer;
  });
  const std::string plan_id = program_.value(
      "create_delegation_plan", {{"input", {{"rootRunId", "r"}, {"conversationId", conversation_}, {"objective", "o"}}}})["id"];
  json slow = local_task("slow");
  slow["timeoutSeconds"] = 1;
  json blank = local_task("blank");
  blank["assignedCapabilityId"] = "local-agent:default ";
  json missing = local_task("missing");
  missing["inputArtifactIds"] = {"nope"};
  const json tasks = program_.value("dispatch_delegation_tasks",
                                    {{"input", {{"planId", plan_id}, {"tasks", {slow, blank, missing}}}}});
  send({{"internal.delegation.get_status", {{"planId", plan_id}}}});

  struct Case {
    std::size_t index;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, "timed_out", "Delegation worker exceeded its 1 second timeout."},
      {1, "failed", "Unknown local worker capability 'local-agent:default '."},
      {2, "failed", "Delegation artifact 'nope' does not exist."},
  };
  for (const auto& c : cases) {
    const json task = settled(plan_id, tasks[c.index]["id"]);
    EXPECT_EQ(task["status"], c.status) << task;
    EXPECT_EQ(task["errorMessage"], c.error) << task;
    EXPECT_EQ(task["result"], nullptr) << task;
  }
  const auto workers = worker_requests();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0]["objective"], "slow");
}

// A task cancelled while its worker runs stays cancelled; the refused
// record is reported on standard error.
TEST_F(DelegationToolsHeadless, ATaskCancelledWhileItsWorkerRunsStaysCancelled) {
  script_workers([](const json&) { return delegating::final_response_reply(delegating::task_result("done")).held(); });
  const auto [plan_id, task_id] = dispatch_one("held");
  for (int i = 0; i < 400 && worker_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(worker_requests().size(), 1u);
  program_.value("cancel_delegation_tasks", {{"taskIds", {task_id}}});
  server_.release_held();

  const std::string line = "[delegation] plan_id=" + plan_id +
                           " phase=transition error=Invalid delegation task transition from 'cancelled' to 'completed'.";
  for (int i = 0; i < 400 && program_.child().stderr_text().find(line) == std::string::npos; ++i) {
    program_.ask("get_delegation_plan", {{"planId", plan_id}});
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(program_.child().stderr_text().find(line), std::string::npos);
  const json task = this->task(plan_id, task_id);
  EXPECT_EQ(task["status"], "cancelled") << task;
  EXPECT_EQ(task["errorMessage"], "Cancelled by orchestrator.") << task;
}

// A worker's result over the size a task can keep still ends the task, as
// failed with the refusal, so that its waiters hear of it.
TEST_F(DelegationToolsHeadless, AnOutcomeTooLargeToKeepFailsTheTask) {
  script_workers([](const json&) {
    json result = delegating::task_result("big");
    result["result"] = std::string(1100000, 'x');
    return answer_reply(result.dump());
  });
  const auto [plan_id, task_id] = dispatch_one("big");
  const json task = settled(plan_id, task_id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["errorMessage"], "result exceeds the 1048576-byte limit.");
  EXPECT_NE(program_.child().stderr_text().find("[delegation] plan_id=" + plan_id +
                                                " phase=transition error=result exceeds the 1048576-byte limit."),
            std::string::npos);
}

// A run reaches only its own conversation's plans: another conversation's
// ids answer as missing, start no runner and change nothing.
TEST_F(DelegationToolsHeadless, ARunReachesOnlyThePlansOfItsOwnConversation) {
  script_workers([](const json&) { return delegating::final_response_reply(delegating::task_result("done")).held(); });
  send({{"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const json created = delegation_output(output(1));
  const std::string plan_id = created["id"];
  EXPECT_EQ(created["conversationId"], conversation_);
  EXPECT_NE(created["rootRunId"], "x");
  const json found = program_.value("get_delegation_plan_for_run", {{"lookup", {{"rootRunId", created["rootRunId"]}}}});
  EXPECT_EQ(found["plan"]["id"], plan_id);

  const json ready = program_.value("dispatch_delegation_tasks", {{"input", {{"planId", plan_id}, {"tasks", {local_task("t")}}}}});
  const std::string task_id = ready[0]["id"];
  const std::string artifact_id = program_.value(
      "write_delegation_artifact",
      {{"input", {{"planId", plan_id}, {"logicalName", "notes"}, {"content", {{"a", 1}}}}}})["id"];
  const json before = plan(plan_id);

  const std::string other = program_.new_conversation();
  send({{"internal.delegation.get_status", {{"planId", plan_id}}},
        {"internal.delegation.cancel", {{"taskIds", {task_id}}}},
        {"internal.delegation.read_artifact", {{"artifactId", artifact_id}}},
        {"internal.delegation.dispatch", {{"planId", plan_id}, {"tasks", {local_task("u")}}}}},
       other);
  EXPECT_EQ(error_of(output(2)), "Delegation plan '" + plan_id + "' does not exist.");
  EXPECT_EQ(error_of(output(3)), "Delegation task '" + task_id + "' does not exist.");
  EXPECT_EQ(error_of(output(4)), "Delegation artifact '" + artifact_id + "' does not exist.");
  EXPECT_EQ(error_of(output(5)), "Delegation plan '" + plan_id + "' does not exist.");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(worker_requests().empty());
  EXPECT_EQ(plan(plan_id), before);
}

// Stopping a run that waits 300 s for delegation events ends the wait at once.
TEST_F(DelegationToolsHeadless, StoppingARunEndsItsWaitForEvents) {
  send({{"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const std::string plan_id = delegation_output(output(1))["id"];
  server_.enqueue(tool_call_reply("internal.delegation.await_event",
                                  {{"planId", plan_id}, {"afterSequence", 1}, {"timeoutSeconds", 300}}, "call_wait"));
  const std::size_t from = program_.mark();
  program_.value("send_message", {{"conversationId", conversation_}, {"content", "Wait"}, {"runConfig", tool_calls::kPlainRun}});
  for (int i = 0; i < 400 && server_.request_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  program_.value("stop_active_run", {{"conversationId", conversation_}});
  program_.wait_event(
      "agent-progress", [](const json& p) { return p["status"] != "running" && p["status"] != "queued"; }, from);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  program_.stop();
  // A call cut short by a stop records no result of its own; the run's end
  // closes it as interrupted.
  const auto outcomes = tool_calls::tool_outcomes(home_);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[1]["callId"], "call_wait");
  EXPECT_EQ(outcomes[1]["output"]["status"], "interrupted") << outcomes[1];
}

// The end of the program stops a running worker instead of waiting out its
// time limit; its task records nothing and is ready again at the next start.
TEST_F(DelegationToolsHeadless, ExitStopsRunningWorkersAndRecoveryHandsTheirTasksBack) {
  script_workers([](const json&) { return delegating::final_response_reply(delegating::task_result("done")).held(); });
  const auto [plan_id, task_id] = dispatch_one("held");
  for (int i = 0; i < 400 && worker_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(worker_requests().size(), 1u);

  const auto started = std::chrono::steady_clock::now();
  program_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(program_.child().stderr_text().find("phase=transition"), std::string::npos);

  ChatProgram again(home_);
  again.value("start_application_services");
  const json snapshot = again.value("get_delegation_plan", {{"planId", plan_id}});
  ASSERT_EQ(snapshot["tasks"].size(), 1u);
  EXPECT_EQ(snapshot["tasks"][0]["status"], "ready") << snapshot;
  again.stop();
}

}  // namespace
}  // namespace morvane::app::testing
