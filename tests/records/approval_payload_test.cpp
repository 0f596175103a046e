/*
 * Checks that approval payloads survive being written to JSON and read back, and which texts the
 * reader refuses with which message. A payload is one of three kinds, and the key named kind in
 * the text selects the type that reads the remaining keys. The later tests cover the run-control
 * request carried by one of these kinds, how a continuation of it is packed into call arguments
 * and unpacked again, and how the action to send is chosen.
 */
#include "records/approval_payload.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/a2a_run_control.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

// Keys are in name order on both levels. The written text is compared with this one character by
// character, so it also fixes the stored format.
constexpr std::string_view file_read_text =
    R"({"accessKind":"file","arguments":{"path":"/tmp/probe.txt"},"capabilityId":"internal.files.read_file",)"
    R"("capabilityName":"internal.files.read_file","effect":"file_access","kind":"fileAccess",)"
    R"("path":"/tmp/probe.txt","tier":"read"})";

// The spaces around task-7 show in the round trips that neither writing nor reading trims the id.
A2aRunControlRequest run_control_request(std::vector<std::string> allowed) {
  A2aRunControlRequest request;
  request.task_id = " task-7 ";
  request.context_id = "ctx";
  request.remote_state = "input-required";
  request.extension_type = "run-control";
  request.version = "1";
  request.approval_id = "ap-1";
  request.allowed_actions = std::move(allowed);
  request.continuation_message_id = "msg-2";
  request.summary = "Delete the draft?";
  request.raw_task = nlohmann::json{{"id", "task-7"}};
  return request;
}

TEST(ApprovalPayload, FileReadIsStoredInNameOrderAndReadsBackEqual) {
  const ApprovalPayload payload = FileAccessApproval{.capability_id = "internal.files.read_file",
                                                     .capability_name = "internal.files.read_file",
                                                     .effect = "file_access",
                                                     .arguments = {{"path", "/tmp/probe.txt"}},
                                                     .path = "/tmp/probe.txt",
                                                     .access_kind = "file",
                                                     .tier = FileAccessTier::Read};
  EXPECT_EQ(approval_payload_text(payload), file_read_text);
  auto read = parse_approval_payload(file_read_text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, payload);
  // This is the same round trip through a JSON value, with no text in between.
  auto from_value = deserialize_approval_payload(serialize_approval_payload(payload));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, payload);
  EXPECT_EQ(approval_capability_name(*read), "internal.files.read_file");
}

TEST(ApprovalPayload, EveryVariantRoundTrips) {
  // There is one payload for each kind, with the awkward values included: null arguments, a nested
  // request, list arguments and an absent tier.
  const std::vector<ApprovalPayload> payloads = {
      RewrittenMcpApproval{.capability_id = "mcp.s1.write",
                           .capability_name = "Docs.write",
                           .server_id = "s1",
                           .server_name = "Docs",
                           .tool_name = "write",
                           .description = "Writes a page",
                           .effect = "write",
                           .arguments = nullptr},
      A2aRunControlApproval{.capability_id = "a2a.agent",
                            .capability_name = "Agent",
                            .agent_id = "agent",
                            .agent_name = "Agent",
                            .effect = "destructive",
                            .request = run_control_request({"approve", "reject"})},
      FileAccessApproval{.capability_id = "c", .capability_name = "c", .effect = "file_access",
                         .arguments = nlohmann::json::array({1, 2.0}), .path = "/d", .access_kind = "folder",
                         .tier = std::nullopt},
  };
  for (const auto& payload : payloads) {
    const std::string text = approval_payload_text(payload);
    auto read = parse_approval_payload(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(*read, payload) << text;
  }
  // Equality after reading cannot show this, since a tier left out of the text also reads as none.
  // The key has to be there with an explicit null.
  EXPECT_NE(approval_payload_text(payloads[2]).find(R"("tier":null)"), std::string::npos);
}

TEST(ApprovalPayload, ReadingRules) {
  // The braces are left out so that a case can add kind and further keys. The fragment is 109
  // characters long, which the columns below build on.
  const std::string file_base =
      R"("capabilityId":"c","capabilityName":"n","effect":"file_access","arguments":{},"path":"/p","accessKind":"file")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // For FileAccess the column is that of the value's closing quote: 1 for the brace, 109 for the
  // fragment and 20 for the kind entry give 130. For a missing field it is the closing brace, 1 +
  // 109 + 1 = 111. The kind may come last, after the keys it governs. The tier may be absent or
  // null, but arguments must be present even if its value is null. Keys that belong to another
  // kind are ignored, whereas a repeated key is an error.
  const std::vector<Case> cases = {
      {"{" + file_base + R"(,"kind":"fileAccess"})", ""},
      {"{" + file_base + R"(,"kind":"fileAccess","tier":null})", ""},
      {R"({"kind":"rewrittenMcp","capabilityId":"c","capabilityName":"n","serverId":"s","serverName":"S",)"
       R"("toolName":"t","description":"d","effect":"write","arguments":null,"path":"/x","agentId":"a"})",
       ""},
      {"{" + file_base + R"(,"kind":"FileAccess"})",
       "unknown variant `FileAccess`, expected one of `fileAccess`, `rewrittenMcp`, `a2aRunControl` at line 1 "
       "column 130"},
      {"{" + file_base + "}", "missing field `kind` at line 1 column 111"},
      {"{" + file_base + R"(,"kind":"fileAccess","tier":"Read"})",
       "unknown variant `Read`, expected one of `read`, `write`, `delete` at line 1 column 144"},
      {R"({"kind":"fileAccess","capabilityId":"c","capabilityName":"n","effect":"e","path":"/p","accessKind":"file"})",
       "missing field `arguments` at line 1 column 106"},
      {"{" + file_base + R"(,"kind":"fileAccess","capabilityName":"m"})",
       "duplicate field `capabilityName` at line 1 column 147"},
      {"{" + file_base + R"(,"kind":"fileAccess"} x)", "trailing characters at line 1 column 133"},
      {"{" + file_base + R"(,"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 119"},
      {R"("fileAccess")", "invalid type: string \"fileAccess\", expected internally tagged enum ApprovalPayload at "
                        "line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto read = parse_approval_payload(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful read.
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  auto without_tier = parse_approval_payload("{" + file_base + R"(,"kind":"fileAccess"})");
  ASSERT_TRUE(without_tier);
  // std::get throws if another kind was read, so this line checks the kind as well as the tier.
  EXPECT_FALSE(std::get<FileAccessApproval>(*without_tier).tier);
}

TEST(A2aRunControl, RequestReadingRules) {
  // Null is accepted for the approval id, which becomes none, and for the raw task, which stays a
  // JSON null.
  const auto request_value = nlohmann::json::parse(
      R"({"taskId":"t","contextId":"c","remoteState":"s","extensionType":"e","version":"1","approvalId":null,)"
      R"("allowedActions":["resume"],"continuationMessageId":"m","summary":"x","rawTask":null})");
  auto request = json::from_json_value<A2aRunControlRequest>(request_value);
  ASSERT_TRUE(request) << request.error();
  EXPECT_FALSE(request->approval_id);
  EXPECT_TRUE(request->raw_task.is_null());

  nlohmann::json without_actions = request_value;
  // Reading from a JSON value gives the message without line and column, as there is no text to
  // point into.
  without_actions.erase("allowedActions");
  auto missing = json::from_json_value<A2aRunControlRequest>(without_actions);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `allowedActions`");

  // An array is read by position, so a short one fails on its length and not on the name of a
  // missing field.
  auto short_request = json::from_json_value<A2aRunControlRequest>(nlohmann::json::array({"t", "c"}));
  ASSERT_FALSE(short_request);
  EXPECT_EQ(short_request.error(), "invalid length 2, expected struct A2aRunControlRequest with 10 elements");
}

TEST(A2aRunControl, ContinuationTravelsInTheCallArguments) {
  const A2aRunControlContinuation continuation{.request = run_control_request({"approve"}), .action = "approve"};
  const nlohmann::json arguments = a2a_run_control_arguments(continuation);
  ASSERT_EQ(arguments.size(), 1u);
  ASSERT_TRUE(arguments.contains("_morvaneA2aRunControl"));
  auto read = a2a_run_control_continuation_of(arguments);
  ASSERT_TRUE(read) << read.error();
  // The outer layer says whether reading worked, the inner one whether the arguments held a
  // continuation.
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, continuation);

  // Ordinary arguments without the key are not an error; the result is just empty.
  auto none = a2a_run_control_continuation_of(nlohmann::json{{"path", "/x"}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // In an object the action may be left out and then reads as none.
  nlohmann::json only_request = {{"_morvaneA2aRunControl", {{"request", arguments["_morvaneA2aRunControl"]["request"]}}}};
  auto no_action = a2a_run_control_continuation_of(only_request);
  ASSERT_TRUE(no_action && *no_action);
  EXPECT_FALSE((*no_action)->action);

  // By position the action may not be left out: the array needs two elements, even though the same
  // content was accepted above as an object.
  nlohmann::json positional = {
      {"_morvaneA2aRunControl", nlohmann::json::array({arguments["_morvaneA2aRunControl"]["request"]})}};
  auto short_form = a2a_run_control_continuation_of(positional);
  ASSERT_FALSE(short_form);
  EXPECT_EQ(short_form.error(),
            "Invalid trusted A2A run-control continuation: invalid length 1, expected struct "
            "A2aRunControlContinuation with 2 elements");

  // Errors from inside the continuation get a prefix, since the bare message would not tell which
  // part of the arguments it is about.
  auto no_request = a2a_run_control_continuation_of(nlohmann::json{{"_morvaneA2aRunControl", nlohmann::json::object()}});
  ASSERT_FALSE(no_request);
  EXPECT_EQ(no_request.error(), "Invalid trusted A2A run-control continuation: missing field `request`");
}

// Without a requested action, approve is taken if it is allowed, even when listed after reject; in
// the other cases here the fallback is resume. The choice still has to be in the allowed list, so
// an empty list is refused with a message about resume, which the caller never asked for. A
// requested action that is not allowed is refused too, not replaced by an allowed one.
TEST(A2aRunControl, ActionChoice) {
  EXPECT_EQ(choose_a2a_run_control_action(run_control_request({"resume"}), std::nullopt), "resume");
  EXPECT_EQ(choose_a2a_run_control_action(run_control_request({"reject", "approve"}), std::nullopt), "approve");
  EXPECT_EQ(choose_a2a_run_control_action(run_control_request({"approve", "reject"}), "reject"), "reject");
  auto refused = choose_a2a_run_control_action(run_control_request({"approve"}), "cancel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A2A run-control action 'cancel' is not allowed for this request.");
  auto none_allowed = choose_a2a_run_control_action(run_control_request({}), std::nullopt);
  ASSERT_FALSE(none_allowed);
  EXPECT_EQ(none_allowed.error(), "A2A run-control action 'resume' is not allowed for this request.");
}

}  // namespace
}  // namespace morvane::records
