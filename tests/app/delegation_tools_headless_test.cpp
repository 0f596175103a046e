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

class DelegationToolsHeadless : public ::testing::Test, public DelegationProgram {};

// The output object of a successful call, after checking its envelope.
json delegation_output(const json& result, const std::string& effect = "write") {
  EXPECT_EQ(result["ok"], true) << result;
  EXPECT_EQ(result["toolEffect"], effect) << result;
  EXPECT_EQ(result["summary"], "Executed delegation capability.") << result;
  EXPECT_EQ(result["requiresFollowUp"], false) << result;
  return result["output"];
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
}

// One local task: its worker gets the assignment as its last message and
// its final_response becomes the task's result.
TEST_F(DelegationToolsHeadless, ALocalTaskRunsAsAWorkerAndKeepsItsStructuredResult) {
  send({{"internal.delegation.create_plan", {{"rootRunId", "x"}, {"objective", "o"}}}});
  const std::string plan_id = delegation_output(output(1))["id"];
  send({{"internal.delegation.dispatch", {{"planId", plan_id}, {"tasks", {local_task("sum")}}}}});
  const std::string task_id = delegation_output(output(2))[0]["id"];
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

}  // namespace
}  // namespace morvane::app::testing
