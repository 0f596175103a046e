/*
 * Parses JSON texts, converts them with `from_json_value` into the delegation input structs and
 * checks the fields or the exact refusal. The texts are well-formed JSON, so a refusal comes from
 * the conversion and not from the parser. A struct can be given as an object by key or as an array
 * by position, and the cases set a missing value, an explicit null and a value of the wrong type
 * apart. No service or storage takes part.
 */
#include <gtest/gtest.h>

#include <string>

#include "delegation/delegation_inputs.hpp"
#include "utils/json/codec.hpp"

namespace morvane::delegation::delegation_inputs_test {
namespace {

using nlohmann::json;

template <class T>
std::string refusal(const std::string& text) {
  // `json` alone means nlohmann's type here, so the project's own namespace has to be spelled out.
  // T appears nowhere in the parameters and must be given by the caller.
  auto read = morvane::json::from_json_value<T>(json::parse(text));
  EXPECT_FALSE(read.has_value()) << text;
  return read ? std::string() : read.error();
}

TEST(DelegationInputsTest, ANewTaskWithOnlyItsRequiredKeysTakesTheTableDefaults) {
  // The extra `Objective` with a number in it is passed over: keys are matched by exact case and
  // unknown ones are ignored.
  auto task = morvane::json::from_json_value<NewDelegationTask>(
      json::parse(R"({"objective":"o","assignedCapabilityId":"cap","delegationMode":"local","Objective":7})"));
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->context_policy, "recent");
  EXPECT_EQ(task->approval_level, "none");
  EXPECT_EQ(task->max_attempts, 2);
  EXPECT_EQ(task->timeout_seconds, 1800);
  EXPECT_EQ(task->max_model_turns, 20);
  EXPECT_EQ(task->max_tool_calls, 50);
  EXPECT_EQ(task->max_tokens, 50000);
  for (const auto* list : {&task->dependencies, &task->allowed_capability_ids, &task->forbidden_capability_ids,
                           &task->preloaded_capability_ids, &task->input_artifact_ids})
    EXPECT_TRUE(list->empty());
  EXPECT_TRUE(task->completion_criteria.empty());
  EXPECT_FALSE(task->parent_task_id || task->context_turns || task->output_schema || task->max_cost_micros);

  // Null for an optional value means none; negative limits are the service's to refuse.
  auto nulls = morvane::json::from_json_value<NewDelegationTask>(json::parse(
      R"({"objective":"o","assignedCapabilityId":"c","delegationMode":"a2a","contextTurns":null,"outputSchema":null,)"
      R"("maxAttempts":-3,"maxCostMicros":-1,"completionCriteria":["a",1,{"k":true}]})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->context_turns || nulls->output_schema);
  EXPECT_EQ(nulls->max_attempts, -3);
  EXPECT_EQ(nulls->completion_criteria.size(), 3u);
}

TEST(DelegationInputsTest, RefusalsNameTheFirstProblemInKeyOrder) {
  struct Case {
    const char* input;
    const char* refusal;
  };
  // In an array refusal for missing entries the number is the zero-based position of the first one
  // that is absent and has no default, not the array's length: `["p","o","c","local"]` has four
  // entries, position 4 takes its default and position 5, the context turns, is refused. In an
  // object that same key may be left out. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds. With `maxTokens` and `approvalLevel` both wrong, the latter is named,
  // since nlohmann's objects keep their keys sorted, and a wrong type is reported ahead of the
  // missing `objective`.
  const Case cases[] = {
      {"{}", "missing field `objective`"},
      {R"({"objective":"o"})", "missing field `assignedCapabilityId`"},
      {R"({"objective":"o","assignedCapabilityId":"c","delegationMode":"local","dependencies":["a",5]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"objective":"o","assignedCapabilityId":"c","delegationMode":"local","maxTokens":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"objective":"o","assignedCapabilityId":"c","delegationMode":"local","maxAttempts":2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {R"({"objective":"o","assignedCapabilityId":"c","delegationMode":"local","maxTokens":null})",
       "invalid type: unit value, expected i64"},
      {R"({"objective":"o","assignedCapabilityId":"c","delegationMode":"local","dependencies":null})",
       "invalid type: unit value, expected a sequence"},
      {R"({"maxTokens":"x","approvalLevel":1})", "invalid type: integer `1`, expected a string"},
      {R"(["p","o","c","local","recent",null,[],[],[],[],[],null,[],"none",2,1800,20,50,50000])",
       "invalid length 19, expected struct NewDelegationTask with 20 elements"},
      {R"(["p","o","c","local"])", "invalid length 5, expected struct NewDelegationTask with 20 elements"},
      {R"("task")", "invalid type: string \"task\", expected struct NewDelegationTask"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<NewDelegationTask>(c.input), c.refusal) << c.input;

  // Too many entries get a different text, and there the number is the array's real length.
  EXPECT_EQ(refusal<TaskMessageInput>(R"(["t",null,"input",{},5])"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(refusal<CreateDelegationPlanInput>(R"(["r",null,null])"),
            "invalid length 3, expected struct CreateDelegationPlanInput with 4 elements");
  // A default covers a missing key, not a null: leaving `mode` out gives `write`, as checked
  // further down.
  EXPECT_EQ(refusal<ReserveResourceInput>(R"({"planId":"p","taskId":"t","resourceKey":"k","mode":null})"),
            "invalid type: unit value, expected a string");
  // An error inside a task comes out with the same text as for a task read alone.
  EXPECT_EQ(refusal<DispatchDelegationTasksInput>(R"({"planId":"p","tasks":[{"maxTokens":null}]})"),
            "invalid type: unit value, expected i64");
  EXPECT_EQ(refusal<TaskMessageInput>("null"), "invalid type: unit value, expected struct TaskMessageInput");
  EXPECT_EQ(refusal<ReserveResourceInput>(R"({"planId":7})"), "invalid type: integer `7`, expected a string");
  EXPECT_EQ(refusal<WriteArtifactInput>(R"({"planId":"p","logicalName":"n"})"), "missing field `content`");
  EXPECT_EQ(refusal<RecordDecisionInput>("12"), "invalid type: integer `12`, expected struct RecordDecisionInput");
}

TEST(DelegationInputsTest, ShortArraysAndEmptyObjectsTakeTheirDefaults) {
  auto dispatch = morvane::json::from_json_value<DispatchDelegationTasksInput>(json::parse(R"(["p"])"));
  ASSERT_TRUE(dispatch) << dispatch.error();
  EXPECT_EQ(dispatch->plan_id, "p");
  EXPECT_TRUE(dispatch->tasks.empty());

  // The list mixes both forms: one task by key, one with its full 20 entries by position.
  auto nested = morvane::json::from_json_value<DispatchDelegationTasksInput>(json::parse(
      R"({"planId":"p","tasks":[{"objective":"o","assignedCapabilityId":"c","delegationMode":"local"},)"
      R"(["parent","o2","c2","a2a","none",3,["d"],[],[],[],[],{"type":"object"},[],"high",1,60,5,5,500,0]]})"));
  ASSERT_TRUE(nested) << nested.error();
  ASSERT_EQ(nested->tasks.size(), 2u);
  EXPECT_EQ(nested->tasks[1].parent_task_id, "parent");
  EXPECT_EQ(nested->tasks[1].context_turns, 3);
  // An empty optional does not equal 0, so this also proves that a cost of 0 is kept apart from
  // none given.
  EXPECT_EQ(nested->tasks[1].max_cost_micros, 0);

  auto lookup = morvane::json::from_json_value<DelegationPlanLookupInput>(json::object());
  ASSERT_TRUE(lookup);
  EXPECT_FALSE(lookup->root_run_id || lookup->process_run_id || lookup->conversation_id);

  auto artifact = morvane::json::from_json_value<WriteArtifactInput>(
      json::parse(R"({"planId":"p","logicalName":"n","content":null})"));
  ASSERT_TRUE(artifact) << artifact.error();
  EXPECT_EQ(artifact->media_type, "application/json");
  EXPECT_EQ(artifact->provenance, json::object());
  // Here null is content in its own right, whereas for an optional such as `outputSchema` it means
  // none.
  EXPECT_TRUE(artifact->content.is_null());

  auto message = morvane::json::from_json_value<TaskMessageInput>(json::parse(R"({"taskId":"t","content":"hi"})"));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->kind, "instruction");
  auto reserve =
      morvane::json::from_json_value<ReserveResourceInput>(json::parse(R"({"planId":"p","taskId":"t","resourceKey":"k"})"));
  ASSERT_TRUE(reserve);
  EXPECT_EQ(reserve->mode, "write");
  // The array ends before `evidence`, which falls back to an empty list.
  auto decision = morvane::json::from_json_value<RecordDecisionInput>(json::parse(R"(["p",null,"split","why"])"));
  ASSERT_TRUE(decision) << decision.error();
  EXPECT_TRUE(decision->evidence.empty());
}

}  // namespace
}  // namespace morvane::delegation::delegation_inputs_test
