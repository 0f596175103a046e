/*
 * Drives the program through its delegation commands and checks the answers, the exact error texts
 * and the "delegation-changed" events. Each test starts from an empty temporary folder, creates a
 * plan, dispatches tasks into it and works with the ids that come back. State is then read again
 * through separate commands, so that a refusal is shown both by its message and by what was or
 * wasn't stored. Tests that look at events take a mark before the step they watch and read only
 * from there.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat_program.hpp"

namespace morvane::app::testing::delegation_commands_headless_test {
namespace {

using nlohmann::json;

class DelegationCommandsHeadless : public ::testing::Test {
 protected:
  void SetUp() override { program_.value("start_application_services"); }

  // A wrongly successful answer fails the check without ending the test. An error that is not a
  // string is returned as its JSON text, for example "null" when there is none, so the caller's
  // comparison fails readably.
  std::string error(const std::string& command, const json& args) {
    json answer = program_.ask(command, args);
    EXPECT_EQ(answer["ok"], false) << command << ": " << answer;
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
  }
  json plan(const std::string& root_run = "r1") {
    return program_.value("create_delegation_plan", {{"input", {{"rootRunId", root_run}, {"objective", "o"}}}});
  }
  // These are the fields the tests rely on for a valid task; refusal cases start from this and
  // spoil one thing at a time.
  static json task(const std::string& objective) {
    return {{"objective", objective}, {"assignedCapabilityId", "local-agent:default"}, {"delegationMode", "local"}};
  }
  json dispatch(const std::string& plan_id, json tasks) {
    return program_.value("dispatch_delegation_tasks", {{"input", {{"planId", plan_id}, {"tasks", std::move(tasks)}}}});
  }
  // A null result is left out of the arguments altogether, so a test that must send an explicit
  // null has to call the command itself.
  json move(const std::string& task_id, const std::string& status, json result = nullptr) {
    json args = {{"taskId", task_id}, {"status", status}};
    if (!result.is_null()) args["result"] = std::move(result);
    return program_.value("transition_delegation_task", args);
  }
  // Reads the task back from the plan's snapshot rather than trusting a command's own answer. An
  // unknown id records a failure and returns null.
  json stored_task(const std::string& plan_id, const std::string& task_id) {
    const json snapshot = program_.value("get_delegation_plan", {{"planId", plan_id}});
    for (const auto& t : snapshot["tasks"])
      if (t["id"] == task_id) return t;
    ADD_FAILURE() << "no task " << task_id;
    return json();
  }
  // Compares the whole payload, so an event carrying anything besides the plan id is not counted.
  std::size_t changes_of(const std::string& plan_id, std::size_t from) {
    return std::ranges::count_if(program_.events("delegation-changed", from),
                                 [&](const json& p) { return p == json{{"planId", plan_id}}; });
  }
  // Reads on until `count` changes of the plan arrived since `from`.
  void await_changes(const std::string& plan_id, std::size_t from, std::size_t count) {
    // The count lives outside the predicate and is raised only for this plan's events, since &&
    // skips the increment for others. With count 2, the first match gives 1 and reads on, the
    // second ends the wait. This holds only while each event is offered to the predicate once.
    std::size_t matched = 0;
    program_.wait_event(
        "delegation-changed", [&](const json& p) { return p["planId"] == plan_id && ++matched == count; }, from);
  }

  // Must stay declared before the program: members are built in this order and destroyed in
  // reverse, so the folder exists before the program uses it and outlives it.
  TempFolder home_;
  ChatProgram program_{home_};
};

TEST_F(DelegationCommandsHeadless, APlanIsCreatedWithItsLimitsAndAnnounced) {
  // Taken before the plan is created, otherwise its announcement could fall before the mark and be
  // missed.
  const auto mark = program_.mark();
  const json created = plan();
  EXPECT_EQ(created["status"], "active");
  EXPECT_EQ(created["maxActiveTasks"], 13);
  EXPECT_EQ(created["maxDepth"], 2);
  EXPECT_EQ(created["maxDirectChildren"], 3);
  // The predicate accepts the first change after the mark, so the comparison also shows that no
  // other plan's change came before it.
  EXPECT_EQ(program_.wait_event("delegation-changed", [](const json&) { return true; }, mark),
            json({{"planId", created["id"]}}));

  // 513 bytes is one over the limit.
  EXPECT_EQ(error("create_delegation_plan", {{"input", {{"rootRunId", std::string(513, 'r')}, {"objective", "o"}}}}),
            "rootRunId exceeds the 512-byte limit.");
  // A negative cursor reads from the start of the log instead of being refused.
  const auto events = program_.value("list_delegation_events", {{"planId", created["id"]}, {"afterSequence", -5}});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["eventType"], "plan.created");
  program_.stop();
}

TEST_F(DelegationCommandsHeadless, ADispatchIsRefusedWholeWithTheRuleItBreaks) {
  const std::string id = plan()["id"];
  // Takes the task by value and returns the changed copy, so calls can be nested to set several
  // fields.
  auto with = [](json t, const std::string& key, json value) {
    t[key] = std::move(value);
    return t;
  };
  // The "Local" case puts a valid task first, which makes a partial dispatch visible afterwards.
  // In the grandchild case the parent "t" was never dispatched, yet the capability rule is what
  // gets reported.
  const struct {
    json input;
    std::string text;
  } cases[] = {
      {{{"planId", id}, {"tasks", {task("a"), task("b"), task("c"), task("d")}}},
       "dispatch cannot contain more than 3 tasks."},
      {{{"planId", "nope"}, {"tasks", {task("a")}}}, "Delegation plan 'nope' does not exist."},
      {{{"planId", id}, {"tasks", {task("a"), with(task("b"), "delegationMode", "Local")}}},
       "delegationMode must be 'local' or 'a2a'."},
      {{{"planId", id}, {"tasks", {with(task("a"), "maxAttempts", 11)}}},
       "Delegation task limits must be positive and maxAttempts cannot exceed 10."},
      {{{"planId", id},
        {"tasks", {with(with(task("a"), "parentTaskId", "t"), "allowedCapabilityIds",
                        json::array({"internal.delegation.dispatch"}))}}},
       "Grandchildren cannot receive delegation capabilities."},
      {{{"planId", id}, {"tasks", {json::object()}}},
       "invalid args `input` for command `dispatch_delegation_tasks`: missing field `objective`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("dispatch_delegation_tasks", {{"input", c.input}}), c.text) << c.input;
  // Nothing was kept, not even the valid tasks that stood beside a broken one.
  EXPECT_EQ(program_.value("get_delegation_plan", {{"planId", id}})["tasks"], json::array());

  // The same child without a parent may hold delegation capabilities.
  EXPECT_EQ(dispatch(id, {with(task("a"), "allowedCapabilityIds", json::array({"internal.delegation.dispatch"}))})
                .size(),
            1u);
  program_.stop();
}

TEST_F(DelegationCommandsHeadless, TransitionsMessagesAndRunControlAnswers) {
  const std::string id = plan()["id"];
  const json tasks = dispatch(id, {task("a"), task("b")});
  const std::string a = tasks[0]["id"], b = tasks[1]["id"];

  // An empty object is enough of a structured result to complete a task; the null sent for the
  // other task below is not.
  move(b, "completed", json::object());
  EXPECT_EQ(error("transition_delegation_task", {{"taskId", b}, {"status", "ready"}}),
            "Invalid delegation task transition from 'completed' to 'ready'.");
  EXPECT_EQ(error("transition_delegation_task", {{"taskId", a}, {"status", "completed"}, {"result", nullptr}}),
            "Completed delegation tasks require a structured result.");
  EXPECT_EQ(error("transition_delegation_task",
                  {{"taskId", a}, {"status", "failed"}, {"errorMessage", std::string(65537, 'e')}}),
            "error exceeds the 65536-byte limit.");
  // Both refused transitions left the task in the status it had after dispatch.
  EXPECT_EQ(stored_task(id, a)["status"], "ready");

  // This kind is produced by resolving a run control, as the answer further down shows, and cannot
  // be sent as a plain message.
  EXPECT_EQ(error("send_delegation_message",
                  {{"input", {{"taskId", a}, {"kind", "a2a_run_control"}, {"content", "go"}}}}),
            "Unsupported delegation message kind.");
  move(a, "waiting_for_approval");
  EXPECT_EQ(error("send_delegation_message", {{"input", {{"taskId", a}, {"content", "go"}}}}),
            "This delegation task requires an explicit approval control; free-text messages are not accepted.");
  // The same message that was just refused is accepted once the task waits for input.
  move(a, "waiting_for_input");
  const json sent = program_.value("send_delegation_message", {{"input", {{"taskId", a}, {"content", "go"}}}});
  EXPECT_EQ(sent["kind"], "instruction");
  EXPECT_EQ(sent["content"], "go");
  // No transition was requested here: accepting the message is what made the task ready again.
  EXPECT_EQ(stored_task(id, a)["status"], "ready");

  // The null approvalId and the nested rawTask are there because the answer must carry the request
  // back unchanged.
  const json request = {{"taskId", "remote-1"},
                        {"contextId", "ctx"},
                        {"remoteState", "input-required"},
                        {"extensionType", "approval"},
                        {"version", "1"},
                        {"approvalId", nullptr},
                        {"allowedActions", {"approve", "reject"}},
                        {"continuationMessageId", "m1"},
                        {"summary", "May I?"},
                        {"rawTask", {{"id", "remote-1"}}}};
  // Changes reach the page from a task of their own: the move's is awaited
  // so that it is not counted among the answer's.
  const auto before_move = program_.mark();
  move(a, "waiting_for_approval", {{"runControl", request}});
  await_changes(id, before_move, 1);
  // The refusal lists the request's own allowedActions, and the task can still be resolved
  // afterwards.
  EXPECT_EQ(error("resolve_delegation_a2a_run_control", {{"taskId", a}, {"action", "deny"}}),
            "A2A action 'deny' is not allowed; expected one of approve, reject.");
  const auto mark = program_.mark();
  // The action is trimmed and lower-cased before it is matched, so " APPROVE " is recorded as
  // "approve".
  const json answer =
      program_.value("resolve_delegation_a2a_run_control", {{"taskId", a}, {"action", " APPROVE "}});
  EXPECT_EQ(answer["kind"], "a2a_run_control");
  EXPECT_EQ(answer["content"], json({{"_morvaneA2aRunControl", {{"action", "approve"}, {"request", request}}}}));
  const json resolved = stored_task(id, a);
  EXPECT_EQ(resolved["status"], "ready");
  // Resolving clears the stored request from the task's result.
  EXPECT_EQ(resolved["result"], nullptr);
  await_changes(id, mark, 2);
  // The wait only proves that at least two changes came; this count fails if a third has already
  // arrived.
  EXPECT_EQ(changes_of(id, mark), 2u);
  program_.stop();
}

TEST_F(DelegationCommandsHeadless, EventPagesCarryWhatWasStored) {
  const std::string id = plan()["id"];
  const std::string a = dispatch(id, {task("a")})[0]["id"];
  // Mixes quotes, a backslash, control characters and two- and four-byte UTF-8 to test escaping
  // both ways. The space after \x01 is needed to end the hex escape.
  const std::string message = "tab\there \"é\" \\ \x01 😀 and more than sixteen bytes";
  program_.value("transition_delegation_task", {{"taskId", a}, {"status", "failed"}, {"errorMessage", message}});
  const json events = program_.value("list_delegation_events", {{"planId", id}, {"afterSequence", 0}});
  // One event each for creating the plan, dispatching the task and failing it.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["payload"], json({{"objective", "o"}}));
  EXPECT_EQ(events[2]["taskId"], a);
  EXPECT_EQ(events[2]["payload"], json({{"error", message}, {"status", "failed"}}));
  program_.stop();
}

TEST_F(DelegationCommandsHeadless, CancelRetryArtifactsReservationsAndLookups) {
  const std::string id = plan()["id"];
  const json tasks = dispatch(id, {task("a"), task("b"), task("c")});
  const std::string a = tasks[0]["id"], b = tasks[1]["id"], c = tasks[2]["id"];
  move(b, "completed", json::object());

  // Unlike a dispatch, a cancellation is not all or nothing: the first task is cancelled although
  // the second, already completed, makes the command fail.
  EXPECT_EQ(error("cancel_delegation_tasks", {{"taskIds", {a, b}}}),
            "Invalid delegation task transition from 'completed' to 'cancelled'.");
  const json cancelled = stored_task(id, a);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["errorMessage"], "Cancelled by orchestrator.");

  // The third task is still ready, so there is nothing to retry.
  EXPECT_EQ(error("retry_delegation_task", {{"taskId", c}}),
            "Only failed, cancelled, or timed-out tasks may be retried.");
  // A string of 4,194,303 characters is 4,194,305 bytes of JSON text.
  EXPECT_EQ(error("write_delegation_artifact",
                  {{"input", {{"planId", id}, {"logicalName", "report"}, {"content", std::string(4194303, 'x')}}}}),
            "content exceeds the 4194304-byte limit.");
  // The mode is matched with its case, so "Write" is refused.
  EXPECT_EQ(error("reserve_delegation_resource",
                  {{"input", {{"planId", id}, {"taskId", c}, {"resourceKey", "file:/a"}, {"mode", "Write"}}}}),
            "Reservation mode must be 'write' or 'exclusive'.");
  const json written = program_.value(
      "write_delegation_artifact",
      {{"input", {{"planId", id}, {"taskId", c}, {"logicalName", "report"}, {"content", {{"k", 1}}}}}});
  // The oversized write under the same logical name used up no version number.
  EXPECT_EQ(written["version"], 1);
  const json read = program_.value("read_delegation_artifact", {{"artifactId", written["id"]}});
  EXPECT_EQ(read["logicalName"], "report");
  EXPECT_EQ(read["taskId"], c);
  // No media type was given in the write; this is the default.
  EXPECT_EQ(read["mediaType"], "application/json");
  EXPECT_EQ(read["content"], json({{"k", 1}}));
  EXPECT_EQ(error("read_delegation_artifact", {{"artifactId", "nope"}}), "Delegation artifact 'nope' does not exist.");

  EXPECT_EQ(error("get_delegation_plan_for_run", {{"lookup", json::object()}}),
            "At least one delegation plan lookup identifier is required.");
  // A lookup that matches nothing succeeds with null, whereas one without any identifier is an
  // error.
  EXPECT_EQ(program_.value("get_delegation_plan_for_run", {{"lookup", {{"rootRunId", "other"}}}}), nullptr);
  EXPECT_EQ(program_.value("get_delegation_plan_for_run", {{"lookup", {{"rootRunId", "r1"}}}})["plan"]["id"], id);
  program_.stop();
}

}  // namespace
}  // namespace morvane::app::testing::delegation_commands_headless_test
