/*
 * Exercises parse_working_task_update, which turns a call's JSON arguments plus a list of carried
 * request sources into a task or an error text. Most tests start from one valid set of arguments
 * and change a member or two, so that the expected error can be put down to that change. Together
 * they pin the accepted shape, the refusal texts, and the limits on text length, list length and
 * total size.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/working_task.hpp"

namespace morvane::tools::working_task_test {
namespace {

using nlohmann::json;

// A valid call with all six members present; completionCondition is null rather than absent,
// because a missing member is refused. Braces around a single string make a one-element array, so
// constraints and pending are lists here.
json task_arguments() {
  return {{"objective", "Ship the report"},
          {"constraints", {"no new files"}},
          {"completionCondition", nullptr},
          {"completed", json::array()},
          {"pending", {"check totals"}},
          {"nextAction", "open the sheet"}};
}

// Counts units, not bytes: 2000 repeats of a two-byte character give 4000 bytes, which lets a test
// tell the two kinds of limit apart.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(WorkingTaskUpdate, ValidCallsBecomeTheNewTaskWithTheCarriedSources) {
  auto task = parse_working_task_update(task_arguments(), {"msg-1"});
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->request_sources, std::vector<std::string>{"msg-1"});
  EXPECT_EQ(task->objective, "Ship the report");
  EXPECT_EQ(task->constraints, std::vector<std::string>{"no new files"});
  EXPECT_FALSE(task->completion_condition);
  EXPECT_EQ(task->pending, std::vector<std::string>{"check totals"});
  EXPECT_EQ(task->next_action, "open the sheet");

  // Finished work: no objective, nothing pending, no next action.
  json finished = task_arguments();
  // A null objective marks the work as finished, so pending and nextAction have to be cleared
  // along with it; leaving either one set is refused in RefusalsInCheckOrder.
  finished["objective"] = nullptr;
  finished["pending"] = json::array();
  finished["nextAction"] = nullptr;
  finished["completed"] = {"report sent"};
  finished["completionCondition"] = "  padded text is kept  ";
  auto done = parse_working_task_update(finished, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(done->objective);
  EXPECT_TRUE(done->request_sources.empty());
  EXPECT_EQ(done->completion_condition, "  padded text is kept  ");
}

TEST(WorkingTaskUpdate, RefusalsInCheckOrder) {
  struct Case {
    std::string label;
    json arguments;
    std::string_view error;
  };
  const auto with = [](std::string key, json value) {
    json arguments = task_arguments();
    arguments[key] = std::move(value);
    return arguments;
  };
  const auto without = [](std::string key) {
    json arguments = task_arguments();
    arguments.erase(key);
    return arguments;
  };
  // Still has six members, so a check that only counted them would let the wrong name through.
  json misspelt = without("nextAction");
  misspelt["next_action"] = nullptr;
  // Each text is exactly at the 2000-character limit, but three of them plus the keys exceed 6000
  // bytes. The number in completed would be a type error, so getting the size error shows that
  // size is checked before types.
  json oversized_and_mistyped = with("objective", repeated("x", 2000));
  oversized_and_mistyped["constraints"] = json::array({repeated("y", 2000), repeated("z", 2000)});
  oversized_and_mistyped["completed"] = 7;
  json list_33 = with("constraints", json::array());
  for (int i = 0; i < 33; ++i) list_33["constraints"].push_back("c");
  // Clears nextAction so that the remaining pending entry is the only conflict with the null
  // objective; the next case does the reverse.
  json completed_with_pending = with("objective", nullptr);
  completed_with_pending["nextAction"] = nullptr;
  json completed_with_next = with("objective", nullptr);
  completed_with_next["pending"] = json::array();

  const std::vector<Case> cases = {
      {"array", json::array(), working_task_not_object},
      {"string", "task", working_task_not_object},
      {"null", nullptr, working_task_not_object},
      {"seventh member", with("requestSources", json::array({"m"})), working_task_fields},
      {"missing member", without("pending"), working_task_fields},
      {"misspelt member", misspelt, working_task_fields},
      {"oversized before mistyped", oversized_and_mistyped, working_task_too_large},
      {"33 entries", list_33, working_task_list_too_long},
      {"blank entry", with("completed", {"   "}), working_task_bad_text},
      {"blank objective", with("objective", "\u3000 "), working_task_bad_text},
      {"empty next action", with("nextAction", ""), working_task_bad_text},
      {"2001 characters", with("pending", {repeated("a", 2001)}), working_task_bad_text},
      {"completed with pending work", completed_with_pending, working_task_finished_with_work},
      {"completed with a next action", completed_with_next, working_task_finished_with_work},
  };
  for (const auto& c : cases) {
    auto task = parse_working_task_update(c.arguments, {"kept"});
    ASSERT_FALSE(task) << c.label;
    EXPECT_EQ(task.error(), c.error) << c.label;
  }
}

TEST(WorkingTaskUpdate, TypeErrorsAreTheReadersOwn) {
  for (const auto& key : {"constraints", "objective", "pending"}) {
    json arguments = task_arguments();
    // A null objective is valid, so a number is needed to mistype it, whereas null is already the
    // wrong type for the two lists.
    arguments[key] = key == std::string("objective") ? json(5) : json(nullptr);
    auto task = parse_working_task_update(arguments, {});
    ASSERT_FALSE(task) << key;
    EXPECT_FALSE(task.error().starts_with("input.invalid:")) << task.error();
    EXPECT_NE(task.error().find("invalid type"), std::string::npos) << task.error();
  }
}

TEST(WorkingTaskUpdate, LimitsCountCharactersForTextAndBytesForSize) {
  // 32 entries pass; 2000 two-byte characters pass the text check.
  json arguments = task_arguments();
  arguments["constraints"] = json::array();
  for (int i = 0; i < 32; ++i) arguments["constraints"].push_back("c");
  arguments["completed"] = {repeated("\u00e9", 2000)};
  EXPECT_TRUE(parse_working_task_update(arguments, {}));

  // Padded to exactly 6000 bytes of compact JSON, then one more.
  json sized = task_arguments();
  sized["constraints"] = {repeated("a", 2000), repeated("b", 2000)};
  sized["objective"] = "";
  // With an empty objective the compact form takes 4137 bytes, and each added "o" is one byte
  // more, so 1863 of them reach 6000.
  const std::size_t base = sized.dump().size();
  ASSERT_LT(base, 6000u);
  // The filler must itself stay within the 2000-character text limit, or the call at exactly 6000
  // bytes would be refused for its text.
  ASSERT_LE(6000 - base, 2000u);
  sized["objective"] = repeated("o", 6000 - base);
  ASSERT_EQ(sized.dump().size(), 6000u);
  EXPECT_TRUE(parse_working_task_update(sized, {}));
  sized["objective"] = repeated("o", 6001 - base);
  EXPECT_EQ(parse_working_task_update(sized, {}).error(), working_task_too_large);
}

}  // namespace
}  // namespace morvane::tools::working_task_test
