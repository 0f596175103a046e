/*
 * Checks the table of delegation tool definitions, then runs the tools by name with JSON arguments
 * through `execute_capability`. The fixture helpers build a fresh service around the same database
 * and hub for each call, so plans, tasks and events carry over from one step to the next while the
 * service object does not. `run` expects an answer and `refusal` an error text. The wait tests end
 * `await_event` in four ways: by timeout, by events already stored, by a transition made while it
 * waits and by cancelling its token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "delegation/delegation_storage_fixture.hpp"
#include "tools/delegation_tools.hpp"

namespace morvane::delegation::capability_execution_test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class CapabilityExecutionTest : public testing::DelegationStorageTest {
 protected:
  DelegationService service() const { return {db(), hub}; }

  json run(const std::string& tool, json arguments, const async::CancellationToken& cancel = {}) {
    auto result = service().execute_capability(tool, std::move(arguments), cancel);
    EXPECT_TRUE(result.has_value()) << tool << ": " << result.error();
    return result.value_or(json());
  }
  std::string refusal(const std::string& tool, json arguments) {
    auto result = service().execute_capability(tool, std::move(arguments));
    EXPECT_FALSE(result.has_value()) << tool << ": " << result->dump();
    return result ? std::string() : result.error();
  }
};

TEST(DelegationToolDefinitions, FourteenExclusiveToolsInCatalogueOrder) {
  const auto tools = tools::delegation_tool_definitions();
  std::vector<std::string> ids;
  for (const auto& tool : tools) {
    ids.push_back(tool.id);
    EXPECT_EQ(tool.name, tool.id);
    EXPECT_FALSE(tool.concurrency_safe) << tool.id;
    EXPECT_TRUE(tool.exclusive) << tool.id;
    EXPECT_EQ(tool.effect, (tool.id.ends_with("list_agents") || tool.id.ends_with("await_event") ||
                            tool.id.ends_with("get_status") || tool.id.ends_with("read_artifact"))
                               ? "read_only"
                               : "write");
  }
  // The order is part of the check, and the lookups by index below lean on it: 0 is list_agents, 2
  // dispatch, 4 get_status and 7 cancel.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "internal.delegation.list_agents", "internal.delegation.create_plan",
                     "internal.delegation.dispatch", "internal.delegation.await_event",
                     "internal.delegation.get_status", "internal.delegation.send_message",
                     "internal.delegation.assign_followup", "internal.delegation.cancel", "internal.delegation.retry",
                     "internal.delegation.read_artifact", "internal.delegation.write_artifact",
                     "internal.delegation.reserve_resource", "internal.delegation.release_resource",
                     "internal.delegation.record_decision"}));
  EXPECT_EQ(tools[0].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(tools[4].input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"planId":{"minLength":1,"type":"string"}},)"
            R"("required":["planId"],"type":"object"})");
  const auto& item = tools[2].input_schema["properties"]["tasks"]["items"];
  // A JSON Schema object without `additionalProperties` accepts extra keys, so a task item stays
  // open while the top-level arguments of the two tools above are closed.
  EXPECT_FALSE(item.contains("additionalProperties"));
  EXPECT_EQ(item["properties"]["delegationMode"].dump(), R"({"enum":["local","a2a"]})");
  EXPECT_EQ(item["required"], json({"objective", "assignedCapabilityId", "delegationMode"}));
  EXPECT_EQ(tools[7].input_schema["properties"]["taskIds"].dump(),
            R"({"items":{"type":"string"},"minItems":1,"type":"array"})");
}

TEST_F(CapabilityExecutionTest, ListAgentsAnswersTheLocalWorkerAndTheLimits) {
  // json() is null, so a call with no arguments at all must be answered like one with an empty
  // object.
  for (const json& arguments : {json(), json::object()}) {
    EXPECT_EQ(run("internal.delegation.list_agents", arguments).dump(),
              R"({"agents":[{"available":true,"capabilityId":"local-agent:default","delegationMode":"local"}],)"
              R"("limits":{"activeAgents":13,"depth":2,"directChildren":3}})");
  }
}

TEST_F(CapabilityExecutionTest, RefusalsNameTheCapabilityOrTheArgument) {
  // The two size cases sit just over their limits: 513 bytes against 512, and a string of exactly
  // 4718592 bytes that the `{"x":""}` around it brings to 4718600. The long name is also unknown,
  // which shows that its length is checked before it is looked up. A `planId` of 5 or of blanks
  // counts as absent, and `[1, 2]` leaves `cancel` with no task id because numbers are not taken
  // as ids.
  const struct {
    std::string tool;
    json arguments;
    std::string text;
  } cases[] = {
      {"internal.delegation.nope", json::object(), "Unknown delegation capability 'internal.delegation.nope'."},
      {std::string(513, 'x'), json::object(), "capabilityId exceeds the 512-byte limit."},
      {"internal.delegation.list_agents", json{{"x", std::string(4718592, 'x')}},
       "capability arguments exceeds the 4718592-byte limit."},
      {"internal.delegation.get_status", json{{"planId", 5}}, "Argument 'planId' is required."},
      {"internal.delegation.get_status", json{{"planId", "   "}}, "Argument 'planId' is required."},
      {"internal.delegation.retry", json::object(), "Argument 'taskId' is required."},
      {"internal.delegation.create_plan", json{{"objective", "o"}}, "missing field `rootRunId`"},
      {"internal.delegation.cancel", json{{"taskIds", {1, 2}}}, "cancel requires at least one taskId."},
      {"internal.delegation.read_artifact", json{{"artifactId", "a1"}}, "Delegation artifact 'a1' does not exist."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.arguments), c.text) << c.tool.substr(0, 40);
}

TEST_F(CapabilityExecutionTest, ToolsCarryOutTheServiceOperations) {
  const json plan = run("internal.delegation.create_plan", {{"rootRunId", "r1"}, {"objective", "o"}});
  const std::string plan_id = plan["id"];
  // Blanks around the id are trimmed before the plan is looked up.
  const json status = run("internal.delegation.get_status", {{"planId", "  " + plan_id + " "}});
  EXPECT_EQ(status["plan"]["id"], plan_id);
  const json tasks = run("internal.delegation.dispatch",
                         {{"planId", plan_id},
                          {"tasks", {{{"objective", "a"}, {"assignedCapabilityId", "c"}, {"delegationMode", "local"}},
                                     {{"objective", "b"}, {"assignedCapabilityId", "c"}, {"delegationMode", "local"}}}}});
  ASSERT_EQ(tasks.size(), 2u);
  const std::string a = tasks[0]["id"], b = tasks[1]["id"];
  // The tool sets the kind itself: `status` goes in and `follow_up` comes out.
  EXPECT_EQ(run("internal.delegation.assign_followup", {{"taskId", a}, {"kind", "status"}, {"content", "more"}})["kind"],
            "follow_up");
  // The 7 is skipped instead of failing the call, so the first result belongs to `b`; `a` was not
  // named and stays ready. Retry below then takes `b` from cancelled back to ready.
  EXPECT_EQ(run("internal.delegation.cancel", {{"taskIds", {7, b}}})[0]["status"], "cancelled");
  EXPECT_EQ(status_of(a), "ready");
  EXPECT_EQ(run("internal.delegation.retry", {{"taskId", b}})["status"], "ready");
  const json reservation =
      run("internal.delegation.reserve_resource", {{"planId", plan_id}, {"taskId", a}, {"resourceKey", "file:/x"}});
  EXPECT_EQ(run("internal.delegation.release_resource", {{"reservationId", reservation["id"]}}),
            json({{"released", true}}));
  const json decision = run("internal.delegation.record_decision",
                            {{"planId", plan_id}, {"decisionType", "split"}, {"rationale", "why"}});
  ASSERT_EQ(decision.size(), 1u);
  EXPECT_TRUE(decision["decision"].get<std::string>().starts_with("delegation-decision"));
  const json artifact =
      run("internal.delegation.write_artifact", {{"planId", plan_id}, {"logicalName", "r"}, {"content", {1}}});
  EXPECT_EQ(run("internal.delegation.read_artifact", {{"artifactId", artifact["id"]}})["version"], 1);
}

TEST_F(CapabilityExecutionTest, AnIdleWaitTimesOutAndEchoesTheCursor) {
  const auto started = steady_clock::now();
  // No plan `p` was made, and the wait still runs its second out instead of refusing the id. The
  // negative cursor comes back unchanged.
  EXPECT_EQ(run("internal.delegation.await_event", {{"planId", "p"}, {"afterSequence", -5}, {"timeoutSeconds", 1}}),
            json({{"afterSequence", -5}, {"events", json::array()}, {"timedOut", true}}));
  // The bound is 100 ms under the timeout: enough to prove a real wait without demanding the full
  // second.
  EXPECT_GE(steady_clock::now() - started, milliseconds(900));
}

TEST_F(CapabilityExecutionTest, PresentEventsAnswerAtOnce) {
  const auto plan = create_plan();
  // With 300 seconds allowed, a wait that overlooked the stored event would stall the test rather
  // than slip through.
  const json answer = run("internal.delegation.await_event", {{"planId", plan.id}, {"timeoutSeconds", 300}});
  EXPECT_EQ(answer["timedOut"], false);
  EXPECT_FALSE(answer.contains("afterSequence"));
  ASSERT_EQ(answer["events"].size(), 1u);
  EXPECT_EQ(answer["events"][0]["eventType"], "plan.created");
}

TEST_F(CapabilityExecutionTest, ATransitionDuringAWaitEndsIt) {
  const auto plan = create_plan();
  const auto task = dispatch(plan, {new_task("a")}).at(0);
  // Taken after the dispatch, so whatever creating and dispatching recorded lies behind the cursor
  // and the wait starts with nothing to report.
  const auto after = run("internal.delegation.get_status", {{"planId", plan.id}})["latestEventSequence"];
  auto waiting = std::async(std::launch::async, [&] {
    return service().execute_capability("internal.delegation.await_event",
                                        {{"planId", plan.id}, {"afterSequence", after}, {"timeoutSeconds", 30}});
  });
  // The pause lets the other thread get into its wait. Should it be slower, the new event still
  // comes after the cursor and is found at once.
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(service().transition_task(task.id, "running", std::nullopt, std::nullopt));
  // Five seconds is well under the 30-second timeout, so being ready proves the transition ended
  // the wait. A future from std::async blocks in its destructor, so a failure here still holds the
  // test until the wait is over.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["timedOut"], false);
  ASSERT_EQ((*answer)["events"].size(), 1u);
  EXPECT_EQ((*answer)["events"][0]["eventType"], "task.running");
}

TEST_F(CapabilityExecutionTest, ACancelledRunEndsItsWait) {
  // Declared before the future, so it is destroyed after it and outlives the thread that uses it.
  async::CancellationToken cancel;
  auto waiting = std::async(std::launch::async, [&] {
    return service().execute_capability("internal.delegation.await_event", {{"planId", "p"}, {"timeoutSeconds", 30}},
                                        cancel);
  });
  std::this_thread::sleep_for(milliseconds(200));
  cancel.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  // Cancelling is reported as an error, not as an answer with `timedOut` set.
  EXPECT_EQ(answer.error(), "operation.cancelled: tool execution cancelled");
}

}  // namespace
}  // namespace morvane::delegation::capability_execution_test
