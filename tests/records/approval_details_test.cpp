/*
 * Checks how the different approval payloads are reduced to one flat details record with an actor,
 * an operation and its arguments as JSON text. The payload kind decides where the actor's name
 * comes from and whether task and intent ids are filled. The second test covers the step from
 * stored text to the pending approval record, where unreadable details and unreadable warnings are
 * handled differently.
 */
#include "records/approval_details.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

// The three parameters are the ones whose blank forms change the result; the rest can stay fixed.
A2aRunControlApproval run_control(std::string agent_name, std::string task_id, std::optional<std::string> approval) {
  A2aRunControlApproval payload;
  payload.capability_id = "a2a.helper";
  payload.capability_name = "Helper";
  payload.agent_id = "helper";
  payload.agent_name = std::move(agent_name);
  payload.effect = "destructive";
  payload.request.task_id = std::move(task_id);
  payload.request.context_id = "ctx";
  payload.request.approval_id = std::move(approval);
  payload.request.allowed_actions = {"approve", "reject"};
  payload.request.summary = "Go?";
  return payload;
}

TEST(ApprovalDetails, ByPayloadKind) {
  struct Case {
    std::string name;
    ApprovalPayload payload;
    std::string expected;
  };
  // The access fields are merged over object arguments, so the stale accessKind gives way to file;
  // list arguments cannot take them and stay as they are. A blank server name is replaced by the
  // part of Docs.write before the dot, while a non-blank one is kept with its spaces. For run
  // control a blank agent name falls back to the capability name. There taskId is trimmed and a
  // blank approval id becomes a null intentId, yet argumentsJson still holds both texts unchanged.
  const std::vector<Case> cases = {
      {"file access with object arguments",
       FileAccessApproval{"internal.files.read_file", "internal.files.read_file", "file_access",
                          nlohmann::json{{"path", "/tmp/a"}, {"accessKind", "stale"}}, "/tmp/a", "file",
                          FileAccessTier::Read},
       R"({"actorName":"internal.files.read_file","actorType":"internal","operationName":"file_access",)"
       R"("operationType":"access","argumentsJson":"{\"accessKind\":\"file\",\"accessPath\":\"/tmp/a\",)"
       R"(\"accessTier\":\"read\",\"path\":\"/tmp/a\"}","taskId":null,"intentId":null})"},
      {"file access without tier and list arguments",
       FileAccessApproval{"c", "Files", "file_access", nlohmann::json::array({"/a"}), "/a", "folder", std::nullopt},
       R"({"actorName":"Files","actorType":"internal","operationName":"file_access","operationType":"access",)"
       R"("argumentsJson":"[\"/a\"]","taskId":null,"intentId":null})"},
      {"mcp with blank server name",
       RewrittenMcpApproval{"mcp.s.write", "Docs.write", "s", "  ", "write", "d", "write", nlohmann::json::object()},
       R"({"actorName":"Docs","actorType":"server","operationName":"write","operationType":"tool",)"
       R"("argumentsJson":"{}","taskId":null,"intentId":null})"},
      {"mcp with a server name",
       RewrittenMcpApproval{"mcp.s.write", "Docs.write", "s", " Docs ", "write", "d", "write", nullptr},
       R"({"actorName":" Docs ","actorType":"server","operationName":"write","operationType":"tool",)"
       R"("argumentsJson":"null","taskId":null,"intentId":null})"},
      {"run control with blank agent name", run_control(" ", " task-1 ", " "),
       R"({"actorName":"Helper","actorType":"agent","operationName":"run_control","operationType":"a2a_run_control",)"
       R"("argumentsJson":"{\"allowedActions\":[\"approve\",\"reject\"],\"approvalId\":\" \",)"
       R"(\"contextId\":\"ctx\",\"summary\":\"Go?\",\"taskId\":\" task-1 \"}","taskId":"task-1",)"
       R"("intentId":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json_text(approval_details_of(c.payload)), c.expected) << c.name;
  }
  // A task id made of blanks alone counts as none.
  const ApprovalDetailsRecord blank_task = approval_details_of(run_control("Agent", "  ", "ap-1"));
  EXPECT_EQ(blank_task.actor_name, "Agent");
  EXPECT_FALSE(blank_task.task_id);
  EXPECT_EQ(blank_task.intent_id, "ap-1");
  // Without a dot to split at, the whole capability name is used.
  const ApprovalDetailsRecord no_dot = approval_details_of(
      RewrittenMcpApproval{"x", "plain", "s", "", "t", "d", "write", nlohmann::json::object()});
  EXPECT_EQ(no_dot.actor_name, "plain");
}

TEST(ApprovalDetails, PendingApprovalRecord) {
  // The kind is matched with case, and a payload that cannot be read gives no details instead of
  // an error.
  EXPECT_FALSE(approval_details_from_payload(R"({"kind":"FileAccess"})"));
  PendingCapabilityApprovalRecord record{.id = "ap", .run_id = "run", .capability_kind = "mcp", .capability_id = "c",
                                         .capability_name = "n", .effect = "write", .created_at = "t1",
                                         .updated_at = "t2"};
  record.approval_details = approval_details_from_payload("not json");
  // Unset optional fields are written as null, not left out. The keys follow the record's own
  // order, unlike those inside argumentsJson, which are sorted by name.
  EXPECT_EQ(json::to_json_text(record),
            R"({"id":"ap","runId":"run","agentStepId":null,"capabilityKind":"mcp","capabilityId":"c",)"
            R"("capabilityName":"n","effect":"write","summary":"","warnings":[],"createdAt":"t1","updatedAt":"t2",)"
            R"("approvalDetails":null})");

  // A NULL column means no warnings, not a failure.
  auto none = approval_warnings_from_column(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto stored = approval_warnings_from_column(R"(["a","b"])");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (std::vector<std::string>{"a", "b"}));
  // Unlike unreadable details, a malformed warnings column is an error. Columns count from 1, and
  // the digit is the second character of the text.
  auto bad = approval_warnings_from_column(R"([1])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a string at line 1 column 2");
}

}  // namespace
}  // namespace morvane::records
