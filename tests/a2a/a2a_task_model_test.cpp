/*
 * Checks the functions that interpret a remote task's JSON without any network: sorting its state
 * into a class, collecting text from its parts, and reading a run-control request out of its
 * status message. Tasks are built with the fake's helpers or as bare JSON, then passed straight to
 * the function under test. Malformed fields get as much attention as good ones, since the peer
 * decides what this JSON holds.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "a2a/a2a.hpp"
#include "a2a_fake/a2a_fake.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::a2a::a2a_task_model_test {
namespace {

using morvane::testing::A2aFake;
using nlohmann::json;

TEST(A2aTaskModel, StatesSortIntoTheirClasses) {
  // The status may be a bare string or an object with a state. Case, outer blanks and a missing
  // TASK_STATE_ prefix do not matter, but the spelling does: "input-required" with a hyphen is not
  // recognised and counts as Working, as does a task with no status.
  const std::vector<std::pair<json, TaskStateClass>> cases = {
      {{{"status", "completed"}}, TaskStateClass::Completed},
      {{{"status", {{"state", " task_State_Input_Required "}}}}, TaskStateClass::NeedsInput},
      {{{"status", {{"state", "input-required"}}}}, TaskStateClass::Working},
      {{{"status", {{"state", "AUTH_REQUIRED"}}}}, TaskStateClass::NeedsInput},
      {{{"status", {{"state", "TASK_STATE_CANCELED"}}}}, TaskStateClass::Failed},
      {{{"status", {{"state", "rejected"}}}}, TaskStateClass::Failed},
      {{{"status", {{"state", "TASK_STATE_WORKING"}}}}, TaskStateClass::Working},
      {json::object(), TaskStateClass::Working},
  };
  for (const auto& [task, expected] : cases) EXPECT_EQ(classify_task_state(task), expected) << task.dump();

  const auto bare = parse_a2a_task(json::object());
  EXPECT_EQ(bare.state, "TASK_STATE_UNSPECIFIED");
  // An absent state reads as none here, while the parsed task above fills in
  // TASK_STATE_UNSPECIFIED.
  EXPECT_FALSE(remote_task_state(json::object()));
  EXPECT_EQ(parse_a2a_task({{"id", "a"}, {"taskId", "b"}}).id, "a");
  EXPECT_FALSE(parse_a2a_task({{"id", 7}, {"taskId", "b"}}).id) << "a number id is no id, even beside a taskId";
  EXPECT_EQ(parse_a2a_task({{"taskId", "b"}, {"contextId", "c"}}).context_id, "c");
}

TEST(A2aTaskModel, TextsOfPartsAndSummaries) {
  // Each text is trimmed, empty ones and parts without text are dropped, and the rest are joined
  // by a newline: " a ", "", data and "b" give "a\nb".
  EXPECT_EQ(parts_text(json::array({{{"text", " a "}}, {{"text", ""}}, {{"data", {}}}, {{"text", "b"}}})), "a\nb");
  EXPECT_FALSE(parts_text(json::array({{{"data", {{"x", 1}}}}})));
  EXPECT_FALSE(parts_text("text"));
  EXPECT_EQ(input_required_summary(json::object()), "The remote agent requires additional input.");
  // A summary given outright keeps its blanks, unlike the texts of parts.
  EXPECT_EQ(input_required_summary({{"summary", " s "}}), " s ");
  EXPECT_EQ(input_required_summary(A2aFake::task("t", "INPUT_REQUIRED", {},
                                                 A2aFake::status_message(json::array({{{"text", "Which?"}}})))),
            "Which?");

  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const auto id = new_message_id();
    // The shape of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_TRUE(morvane::testing::whole_match(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

// The id and context are json and not strings, so that a test can put in a value of the wrong
// type, such as the number 5.
json run_control_task(json data_parts, json id = "t1", json context = "ctx-1") {
  json task = A2aFake::task("t1", "TASK_STATE_INPUT_REQUIRED", {}, A2aFake::status_message(std::move(data_parts)));
  task["id"] = std::move(id);
  task["contextId"] = std::move(context);
  return task;
}

json control(json data) {
  data["type"] = "pelko.run_control";
  return {{"data", std::move(data)}};
}

TEST(A2aRunControlRequest, ReadsTheRequestAndRefusesMalformedOnes) {
  const json approve = control({{"version", "1"}, {"actionRequired", " Approve "}, {"approvalId", " a1 "}});
  auto read = parse_run_control_part(run_control_task(json::array({{{"text", "May I?"}}, approve})));
  // The result has two layers, an error or an optional request, so both are tested before **
  // reaches the request.
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error());
  const auto& request = **read;
  // Asking for approval offers its refusal too, so one actionRequired yields two allowed actions.
  EXPECT_EQ(request.allowed_actions, (std::vector<std::string>{"approve", "reject"}));
  EXPECT_EQ(request.approval_id, " a1 ");
  EXPECT_EQ(request.task_id, "t1");
  EXPECT_EQ(request.context_id, "ctx-1");
  EXPECT_EQ(request.remote_state, "TASK_STATE_INPUT_REQUIRED");
  EXPECT_EQ(request.summary, "May I?");
  EXPECT_EQ(request.extension_type, "pelko.run_control");
  EXPECT_EQ(request.version, "1");
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(request.continuation_message_id.size(), 36u);

  // Resume stands alone as an action and, unlike approve, needs no approvalId.
  auto resume = parse_run_control_part(run_control_task(json::array({control({{"version", "1"}, {"actionRequired", "RESUME"}})})));
  ASSERT_TRUE(resume && *resume);
  EXPECT_EQ((*resume)->allowed_actions, std::vector<std::string>{"resume"});
  EXPECT_FALSE((*resume)->approval_id);

  // Not a run-control part: the type's case differs.
  json upper = {{"data", {{"type", "PELKO.RUN_CONTROL"}, {"version", "1"}}}};
  auto none = parse_run_control_part(run_control_task(json::array({upper})));
  // Finding no control part is a success holding nothing, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The cases also fix the order of the checks: two parts are refused before the second one's
  // missing version is noticed, and version "2" before its missing action. A value of the wrong
  // type is reported as missing, as with the number 1 for the version, and a blank id counts as
  // missing too. An unknown action is quoted trimmed and in lower case, so " Stop " appears as
  // 'stop'.
  const std::vector<std::pair<json, std::string>> refused = {
      {run_control_task(json::array({approve, json{{"data", {{"type", "pelko.run_control"}}}}})),
       "A2A run-control protocol error: status message contains multiple pelko.run_control parts"},
      {run_control_task(json::array({control({{"version", 1}, {"actionRequired", "approve"}, {"approvalId", "a"}})})),
       "A2A run-control protocol error: unsupported pelko.run_control version 'missing'"},
      {run_control_task(json::array({control({{"version", "2"}})})),
       "A2A run-control protocol error: unsupported pelko.run_control version '2'"},
      {run_control_task(json::array({control({{"version", "1"}, {"actionRequired", "approve"}, {"approvalId", " "}})})),
       "A2A run-control protocol error: approve requires a non-empty approvalId"},
      {run_control_task(json::array({control({{"version", "1"}, {"actionRequired", " Stop "}})})),
       "A2A run-control protocol error: unsupported actionRequired 'stop'"},
      {run_control_task(json::array({control({{"version", "1"}})})),
       "A2A run-control protocol error: unsupported actionRequired 'missing'"},
      {run_control_task(json::array({approve}), 5),
       "A2A run-control protocol error: remote taskId is missing"},
      {run_control_task(json::array({approve}), "t1", " "),
       "A2A run-control protocol error: remote contextId is missing"},
  };
  for (const auto& [task, text] : refused) {
    auto failed = parse_run_control_part(task);
    ASSERT_FALSE(failed) << task.dump();
    EXPECT_EQ(failed.error(), text);
  }
}

}  // namespace
}  // namespace morvane::a2a::a2a_task_model_test
