/*
 * Checks how tool calls, active tasks and temporary file access grants turn into JSON text and
 * back. The tests run tables of cases that pair an input text with either the text written back or
 * the exact error. Together they fix the order of the written keys, which keys may be left out,
 * what null does, and how older key names and array forms are read. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/active_task.hpp"
#include "records/queued_tool_call.hpp"
#include "records/run_session_state.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

// One row of a table: an input text and what it must lead to. The loop that runs the row decides
// how `expected` is read, so accepted and refused inputs have to stay in separate tables.
struct TaskFormCase {
  std::string text;
  std::string expected;  // written form, or the error text
};

// A left-out `arguments` becomes an empty object while an explicit null stays null, so the two
// must not be merged. Keys inside `arguments` come out sorted ("b" then "a" is written as "a" then
// "b"), and the unknown key `extra` is dropped. The array form takes fields by position and may
// stop early: ["t",null] gives the tool and call ids, and the rest take their defaults.
TEST(QueuedToolCall, ReadsAndWritesEveryKey) {
  const std::vector<TaskFormCase> cases = {
      {R"({"toolId":"t"})",
       R"({"toolId":"t","callId":null,"thoughtSignature":null,"arguments":{},"requiresApproval":false,)"
       R"("approvalKind":null,"accessPath":null,"accessKind":null,"answersCallId":null})"},
      {R"({"toolId":"t","arguments":null,"callId":null})",
       R"({"toolId":"t","callId":null,"thoughtSignature":null,"arguments":null,"requiresApproval":false,)"
       R"("approvalKind":null,"accessPath":null,"accessKind":null,"answersCallId":null})"},
      {R"({"toolId":"t","arguments":{"b":1,"a":2},"requiresApproval":true,"approvalKind":"file_access",)"
       R"("accessPath":"/tmp","accessKind":"folder","extra":1})",
       R"({"toolId":"t","callId":null,"thoughtSignature":null,"arguments":{"a":2,"b":1},"requiresApproval":true,)"
       R"("approvalKind":"file_access","accessPath":"/tmp","accessKind":"folder","answersCallId":null})"},
      // The note of an approval is written only when there is one.
      {R"({"toolId":"t","requiresApproval":true,"approvalKind":"write","approvalNote":"n"})",
       R"({"toolId":"t","callId":null,"thoughtSignature":null,"arguments":{},"requiresApproval":true,)"
       R"("approvalKind":"write","accessPath":null,"accessKind":null,"answersCallId":null,"approvalNote":"n"})"},
      {R"(["t",null])",
       R"({"toolId":"t","callId":null,"thoughtSignature":null,"arguments":{},"requiresApproval":false,)"
       R"("approvalKind":null,"accessPath":null,"accessKind":null,"answersCallId":null})"},
  };
  for (const auto& c : cases) {
    auto call = parse_queued_tool_call(c.text);
    ASSERT_TRUE(call) << c.text << ": " << call.error();
    EXPECT_EQ(serialize_queued_tool_call(*call), c.expected) << c.text;
    // The written form has to read back to an equal record, so defaults filled in by the first
    // read must survive being spelled out.
    auto again = parse_queued_tool_call(c.expected);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *call);
  }
}

// Columns count from 1 and show where reading stopped: the closing brace for a missing key (column
// 14 of a 14-character text), the end of a value of the wrong type, the closing quote of a
// repeated key. `requiresApproval` may be left out but not be null. An array of one element is
// refused, although an object may leave out `callId`.
TEST(QueuedToolCall, Refusals) {
  const std::vector<TaskFormCase> cases = {
      {R"({"callId":"c"})", "missing field `toolId` at line 1 column 14"},
      {R"({"toolId":"t","requiresApproval":null})", "invalid type: null, expected a boolean at line 1 column 37"},
      {R"({"toolId":"t","requiresApproval":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 39"},
      {R"({"toolId":"t","toolId":"u"})", "duplicate field `toolId` at line 1 column 22"},
      {R"(["t"])", "invalid length 1, expected struct QueuedToolCall with 10 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto call = parse_queued_tool_call(c.text);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error(), c.expected) << c.text;
  }
}

// `goal`, `unknown` and `nextObjective` fill `objective`, `pending` and `nextAction`. The writer
// uses the main names, so older text changes its keys once it is written again. Left-out lists
// become empty lists, the other fields become null, and the unknown `planGoal` is skipped.
TEST(ActiveTask, OlderKeysReadAsTheirMainKeys) {
  const std::vector<TaskFormCase> cases = {
      {R"({})",
       R"({"requestSources":[],"objective":null,"constraints":[],"completionCondition":null,"completed":[],)"
       R"("pending":[],"nextAction":null})"},
      {R"({"goal":"x","unknown":["p"],"nextObjective":"n"})",
       R"({"requestSources":[],"objective":"x","constraints":[],"completionCondition":null,"completed":[],)"
       R"("pending":["p"],"nextAction":"n"})"},
      {R"({"requestSources":["m1"],"objective":"o","constraints":["c"],"completionCondition":"d",)"
       R"("completed":["f"],"pending":[],"nextAction":null,"planGoal":1})",
       R"({"requestSources":["m1"],"objective":"o","constraints":["c"],"completionCondition":"d",)"
       R"("completed":["f"],"pending":[],"nextAction":null})"},
  };
  for (const auto& c : cases) {
    auto task = parse_active_task(c.text);
    ASSERT_TRUE(task) << c.text << ": " << task.error();
    EXPECT_EQ(serialize_active_task(*task), c.expected) << c.text;
  }
  EXPECT_EQ(serialize_optional_active_task(std::nullopt), "null");
  auto task = parse_active_task(R"({"goal":"x"})");
  ASSERT_TRUE(task);
  // The value form keeps its keys in a sorted map, so this text is alphabetical, unlike the fixed
  // field order of serialize_active_task. The two texts of one task therefore differ.
  EXPECT_EQ(json::write_json_compact(active_task_to_value(*task)),
            R"({"completed":[],"completionCondition":null,"constraints":[],"nextAction":null,"objective":"x",)"
            R"("pending":[],"requestSources":[]})");
}

// Both names count as one field, and the error gives the main name even if the older one came
// second. The first case stops at column 23, the end of the second key. A list may be left out but
// not be null.
TEST(ActiveTask, AKeyAndItsOlderNameTogetherAreRepeated) {
  const std::vector<TaskFormCase> cases = {
      {R"({"goal":"x","objective":"y"})", "duplicate field `objective` at line 1 column 23"},
      {R"({"pending":[],"unknown":[]})", "duplicate field `pending` at line 1 column 23"},
      {R"({"nextAction":"a","nextObjective":"b"})", "duplicate field `nextAction` at line 1 column 33"},
      {R"({"pending":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"constraints":[1]})", "invalid type: integer `1`, expected a string at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto task = parse_active_task(c.text);
    ASSERT_FALSE(task) << c.text;
    EXPECT_EQ(task.error(), c.expected) << c.text;
  }
  // A parsed value no longer knows where its keys stood, so the same refusal comes without a line
  // and column.
  auto from_value = active_task_from_value(nlohmann::json{{"goal", "x"}, {"objective", "y"}});
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error(), "duplicate field `objective`");
}

// A missing `tier` is written as null, but `createdPath` appears only when it has a value. The
// array form needs path and kind; the other two may be left off the end.
TEST(TemporaryFileAccessGrant, ObjectAndPositionalForms) {
  using Grant = file_access::TemporaryFileAccessGrant;
  const std::vector<TaskFormCase> cases = {
      {R"({"path":"/a","kind":"file"})", R"({"path":"/a","kind":"file","tier":null})"},
      {R"({"path":"/a","kind":"file","tier":null,"displayPath":"~/a"})", R"({"path":"/a","kind":"file","tier":null})"},
      {R"(["/d","folder"])", R"({"path":"/d","kind":"folder","tier":null})"},
      {R"(["/d","folder","write"])", R"({"path":"/d","kind":"folder","tier":"write"})"},
      {R"({"path":"/d","kind":"volume","tier":"delete"})", R"({"path":"/d","kind":"volume","tier":"delete"})"},
      {R"(["/d","folder","write","/d/n/x"])", R"({"path":"/d","kind":"folder","tier":"write","createdPath":"/d/n/x"})"},
  };
  for (const auto& c : cases) {
    auto grant = json::from_json_text<Grant>(c.text);
    ASSERT_TRUE(grant) << c.text << ": " << grant.error();
    EXPECT_EQ(json::to_json_text(*grant), c.expected);
  }
  // With several keys missing, the first in field order is named, so {} reports `path`. Tier names
  // are case-sensitive. A fifth array element is reported as trailing characters at its own place,
  // column 28.
  const std::vector<TaskFormCase> refused = {
      {R"({"kind":"file"})", "missing field `path` at line 1 column 15"},
      {R"({})", "missing field `path` at line 1 column 2"},
      {R"({"path":"/a"})", "missing field `kind` at line 1 column 13"},
      {R"({"path":"/a","kind":"file","tier":"Read"})",
       "unknown variant `Read`, expected one of `read`, `write`, `delete` at line 1 column 40"},
      {R"(["/a"])", "invalid length 1, expected struct TemporaryFileAccessGrant with 4 elements at line 1 column 6"},
      {R"(["/a","file","read","/a/b",1])", "trailing characters at line 1 column 28"},
      {R"({"path":"/a","kind":"file","kind":"folder"})", "duplicate field `kind` at line 1 column 33"},
  };
  for (const auto& c : refused) {
    auto grant = json::from_json_text<Grant>(c.text);
    ASSERT_FALSE(grant) << c.text;
    EXPECT_EQ(grant.error(), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace morvane::records
