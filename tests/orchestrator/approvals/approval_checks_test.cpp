/*
 * Follows approvals for tool calls from request to decision. The earlier tests build approval
 * payloads and hold calls in a run state; the later ones give a payload's text and such a state to
 * the chat functions, which compare the queued call with the approved one, fill in a run-control
 * decision and release calls. Both halves meet in the run state's pending calls. Some of these
 * functions change them, so the order of calls on one state matters.
 */
#include <gtest/gtest.h>

#include "chat/approval_verification.hpp"
#include "orchestrator/approvals/approval_requests.hpp"
#include "records/approval_details.hpp"

namespace morvane::orchestrator::approvals {
namespace {

tools::ToolDescriptor internal_tool(std::string id, std::string effect = "write") {
  // The id is passed twice, so the messages expected below read the same whichever of the two they
  // are built from.
  return tools::builtin_tool(tools::ToolKind::Internal, id, id, "Does things", std::move(effect),
                             nlohmann::json::object(), false, false);
}

tools::ToolDescriptor mcp_tool() {
  tools::ToolDescriptor tool;
  tool.kind = tools::ToolKind::Mcp;
  tool.id = "mcp.srv.write";
  tool.name = "write";
  tool.description = "Writes";
  tool.effect = "may_write";
  // The server's id and name differ, so the expected files.write shows that the capability name is
  // built from the server name.
  tool.mcp = tools::McpToolTarget{.server_id = "srv-1", .server_name = "files", .tool_name = "write"};
  return tool;
}

records::A2aRunControlRequest control_request(std::vector<std::string> allowed) {
  records::A2aRunControlRequest request;
  // The spaces must come through untouched: the expected summary below has them on both sides of
  // task-1.
  request.task_id = " task-1 ";
  request.context_id = "ctx";
  request.allowed_actions = std::move(allowed);
  request.summary = "Pause";
  return request;
}

TEST(ApprovalRequests, PayloadsNameTheCapabilityAndTheirSummariesSayWhatWaits) {
  auto internal = build_generic_approval(internal_tool("internal.workspace.write_file"), {{"path", "a"}});
  ASSERT_TRUE(internal);
  const auto& generic = std::get<records::RewrittenMcpApproval>(*internal);
  EXPECT_EQ(generic.server_id, "internal");
  EXPECT_EQ(generic.tool_name, generic.capability_name);
  EXPECT_EQ(approval_wait_summary(*internal), "Waiting for approval to run internal.workspace.write_file (write).");

  auto mcp = build_generic_approval(mcp_tool(), nlohmann::json::object());
  ASSERT_TRUE(mcp);
  EXPECT_EQ(std::get<records::RewrittenMcpApproval>(*mcp).capability_name, "files.write");
  EXPECT_EQ(std::get<records::RewrittenMcpApproval>(*mcp).tool_name, "write");

  // The first tool has the same kind and effect as the one accepted above, so it is its id that
  // gets it refused. The second is an A2A agent.
  for (const auto& refused : {internal_tool("internal.delegation.start"),
                              tools::builtin_tool(tools::ToolKind::A2a, "a2a.agent", "Agent", "", "write", {}, false, false)}) {
    auto denied = build_generic_approval(refused, {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Delegation control '" + refused.id + "' cannot create a generic approval request.");
  }

  const auto file = build_file_access_approval(mcp_tool(), {{"path", "/tmp/x"}}, "/tmp/x", "file");
  // The payload states file_access in place of the tool's own effect, may_write.
  EXPECT_EQ(std::get<records::FileAccessApproval>(file).effect, "file_access");
  EXPECT_EQ(approval_wait_summary(file), "Waiting for approval to allow files.write to access file '/tmp/x'.");

  struct Verb {
    std::vector<std::string> allowed;
    std::string verb;
  };
  // Approve and reject together give both verbs. The other lists, an empty one among them, read as
  // resume; the capitalised Approve does too, so the match is by exact case.
  for (const auto& c : std::vector<Verb>{{{"approve", "reject"}, "approve or reject"},
                                         {{"resume"}, "resume"},
                                         {{}, "resume"},
                                         {{"Approve"}, "resume"}}) {
    records::RunSessionState state;
    auto agent = tools::builtin_tool(tools::ToolKind::A2a, "a2a.agent", "Helper", "", "write", {}, false, false);
    ASSERT_TRUE(hold_run_control_request(state, agent, control_request(c.allowed)));
    EXPECT_EQ(state.pending_approval_summary,
              "Helper requires you to " + c.verb + " remote task  task-1 . The agent says: Pause");
    // The agent declared no effect: its request is not shown as a destructive tool.
    ASSERT_TRUE(state.pending_approval_payload);
    EXPECT_EQ((*state.pending_approval_payload)["effect"], "approval");
    ASSERT_EQ(state.pending_tool_calls.size(), 1u);
    EXPECT_EQ(state.pending_tool_calls[0].approval_kind, "a2a_run_control");
  }
  records::RunSessionState state;
  auto refused = hold_run_control_request(state, internal_tool("internal.x"), control_request({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Only A2A capabilities can request A2A run-control approval.");
}

TEST(ApprovalRequests, TheGateHoldsTheWholeBatchAtItsFirstMarkedCall) {
  std::vector<records::QueuedToolCall> calls(3);
  for (std::size_t i = 0; i < 3; ++i) calls[i].tool_id = "internal.tool" + std::to_string(i);
  // Only the middle call is marked, yet all three are stored in their order: the batch is not
  // split, and call 0 does not go ahead alone.
  calls[1].requires_approval = true;
  calls[1].approval_kind = "write";
  std::vector<tools::ToolDescriptor> tools{internal_tool("internal.tool0"), internal_tool("internal.tool1"),
                                           internal_tool("internal.tool2")};
  const DescriptorLookup lookup = [&](std::string_view id) { return tools::resolve_visible_tool(tools, id); };
  records::RunSessionState state;
  auto held = hold_batch_for_approval(state, calls, lookup);
  // The result has two layers. The outer one fails when the batch cannot be held; the inner one is
  // empty when no call is marked, as at the end of this test.
  ASSERT_TRUE(held && *held);
  // The quoted wait summary brings its own full stop and the batch text adds another, so the
  // message ends in two.
  EXPECT_EQ(**held, "Approval required before executing 3 tool calls. First approval-required tool: Waiting for "
                    "approval to run internal.tool1 (write)..");
  EXPECT_EQ(state.pending_tool_calls, calls);
  EXPECT_TRUE(state.pending_tool_calls_require_approval);
  EXPECT_EQ(state.pending_approval_capability_name, "internal.tool1");

  // The calls have no path argument, so no file access approval can be built. That has to be found
  // out before anything is written to the state.
  calls[1].approval_kind = "file_access";
  records::RunSessionState missing;
  auto no_path = hold_batch_for_approval(missing, calls, lookup);
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error(), "File access approval is missing a path.");
  EXPECT_TRUE(missing.pending_tool_calls.empty()) << "nothing is stored for a refused batch";

  // The approval kind is still set, but the flag alone decides whether a call needs approval.
  calls[1].requires_approval = false;
  auto none = hold_batch_for_approval(missing, calls, lookup);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ApprovalDetails, FileAccessDetailsCarryThePathAndTier) {
  // The tool's read_only effect becomes the tier read. The access kind, path and tier are added to
  // the tool's own arguments, so path stays beside accessPath.
  const auto payload = build_file_access_approval(internal_tool("internal.files.read_file", "read_only"),
                                                  {{"path", "/tmp/x"}}, "/tmp/x", "file");
  const auto details = records::approval_details_from_payload(records::approval_payload_text(payload));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->actor_type, "internal");
  EXPECT_EQ(details->operation_name, "file_access");
  ASSERT_TRUE(details->arguments_json);
  // Comparing parsed values keeps member order and spacing in the text from mattering.
  EXPECT_EQ(nlohmann::json::parse(*details->arguments_json),
            nlohmann::json::parse(R"({"accessKind":"file","accessPath":"/tmp/x","accessTier":"read","path":"/tmp/x"})"));
  EXPECT_FALSE(records::approval_details_from_payload("not json"));
}

// A run state that waits on one call, as the gate left it.
struct Waiting {
  records::RunSessionState state;
  std::string payload;
};

// Fills only the pending calls; the state's other pending fields keep their defaults. The payload
// stays outside the state as text, the form in which the verifier takes it.
Waiting waiting_on(const records::ApprovalPayload& payload, std::vector<records::QueuedToolCall> calls) {
  Waiting w;
  w.state.pending_tool_calls = std::move(calls);
  w.payload = records::approval_payload_text(payload);
  return w;
}

records::QueuedToolCall call(std::string tool_id, nlohmann::json arguments, bool marked = true) {
  records::QueuedToolCall c;
  c.tool_id = std::move(tool_id);
  c.arguments = std::move(arguments);
  c.requires_approval = marked;
  // An unmarked call has no approval kind. Tests that need file_access overwrite the kind
  // afterwards.
  if (marked) c.approval_kind = "write";
  return c;
}

TEST(ApprovalVerification, TheQueuedCallMustBeTheOneApproved) {
  const auto payload = *build_generic_approval(internal_tool("internal.a"), nlohmann::json::parse(R"({"n":1,"s":"x"})"));
  struct Case {
    std::string name;
    std::vector<records::QueuedToolCall> calls;
    std::string error;  // "" passes
  };
  // The approved call is internal.a with n 1 and s x. Member order does not count, but 1 against
  // 1.0 does, although nlohmann's == treats those two as equal. In the third case tool and
  // arguments both differ and the capability error is reported, so the tool is compared first.
  // Unmarked calls ahead of the marked one are passed over, and an empty queue passes.
  const std::vector<Case> cases = {
      {"same members in another order", {call("internal.a", nlohmann::json::parse(R"({"s":"x","n":1})"))}, ""},
      {"an integer became a float", {call("internal.a", nlohmann::json::parse(R"({"s":"x","n":1.0})"))},
       "The queued tool call arguments changed after approval was requested."},
      {"another tool", {call("internal.b", nlohmann::json::parse(R"({"s":"y"})"))},
       "The queued tool call no longer matches the approved capability."},
      {"an unmarked call before it changed", {call("internal.z", {{"q", 2}}, false),
                                              call("internal.a", nlohmann::json::parse(R"({"n":1,"s":"x"})"))}, ""},
      {"nothing queued", {}, ""},
  };
  for (const auto& c : cases) {
    auto w = waiting_on(payload, c.calls);
    auto verified = chat::verify_approved_tool_call(w.payload, w.state);
    EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.name;
  }
  records::RunSessionState queued;
  // An empty queue passes with a good payload, so one call is queued here to make sure there is
  // something to verify.
  queued.pending_tool_calls = {call("internal.a", {})};
  auto invalid = chat::verify_approved_tool_call("{oops", queued);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid approval payload: ")) << invalid.error();
}

TEST(ApprovalVerification, RunControlDecisionsMustBeOffered) {
  auto agent = tools::builtin_tool(tools::ToolKind::A2a, "a2a.agent", "Helper", "", "write", {}, false, false);
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::string> action;
    std::string expected;  // the prepared action, or the error
  };
  // Without a chosen action the default is approve where it is offered and resume otherwise. The
  // result must then be in the allowed list, by exact case: an empty list defaults to resume and
  // is refused, and Approve does not match approve.
  const std::vector<Case> cases = {
      {{"approve", "reject"}, std::nullopt, "approve"},
      {{"resume"}, std::nullopt, "resume"},
      {{"approve", "reject"}, "reject", "reject"},
      {{"approve"}, "Approve", "A2A run-control action 'Approve' is not allowed for this request."},
      {{}, std::nullopt, "A2A run-control action 'resume' is not allowed for this request."},
  };
  for (const auto& c : cases) {
    records::RunSessionState state;
    ASSERT_TRUE(hold_run_control_request(state, agent, control_request(c.allowed)));
    const std::string payload = records::approval_payload_text(
        *records::deserialize_approval_payload(*state.pending_approval_payload));
    // Has to run before the continuation is prepared, while the queued call still equals the
    // approved one.
    ASSERT_TRUE(chat::verify_approved_tool_call(payload, state));
    auto prepared = chat::verify_approved_a2a_continuation(payload, state, c.action);
    if (!prepared) {
      EXPECT_EQ(prepared.error(), c.expected);
      continue;
    }
    EXPECT_TRUE(*prepared);
    // The decision is delivered by writing the action into the arguments of the queued call, so it
    // is read back from there.
    auto continuation = records::a2a_run_control_continuation_of(state.pending_tool_calls[0].arguments);
    ASSERT_TRUE(continuation && *continuation);
    EXPECT_EQ((*continuation)->action, c.expected);
    // The action now in the arguments makes the queued call differ from the approved one, so the
    // plain check cannot be repeated after preparing.
    auto again = chat::verify_approved_tool_call(payload, state);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The queued A2A continuation changed after approval was requested.");
    // An empty queue is an error for a continuation, whereas the plain check lets a generic
    // approval pass with nothing queued.
    state.pending_tool_calls.clear();
    auto gone = chat::verify_approved_a2a_continuation(payload, state, c.action);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "The A2A continuation is no longer queued.");
  }
  auto w = waiting_on(*build_generic_approval(internal_tool("internal.a"), {}), {call("internal.a", {})});
  const auto before = w.state;
  // False is not a failure: a generic approval has no continuation to prepare, and the state must
  // come out unchanged.
  EXPECT_EQ(chat::verify_approved_a2a_continuation(w.payload, w.state, std::nullopt), false);
  EXPECT_EQ(w.state, before);
}

TEST(ApprovalVerification, ReleasingAndGrantsFollowWhatWasApproved) {
  records::RunSessionState state;
  // Call 0 is unmarked, call 1 waits as a write and call 2 as a file access. Without a grant the
  // first marked call is released, here call 1.
  state.pending_tool_calls = {call("internal.z", {}, false), call("internal.a", {}), call("internal.b", {})};
  state.pending_tool_calls[2].approval_kind = "file_access";
  state.pending_approval_summary = "s";
  chat::release_approved_calls(state, std::nullopt);
  EXPECT_FALSE(state.pending_tool_calls[1].requires_approval);
  EXPECT_TRUE(state.pending_tool_calls[2].requires_approval) << "only the call that was shown is released";
  // Set although call 2 still needs approval, so this flag does not mean that the whole queue is
  // released.
  EXPECT_TRUE(state.pending_tool_calls_approved);
  EXPECT_FALSE(state.pending_approval_summary);

  records::RunSessionState granted;
  granted.pending_tool_calls = {call("internal.a", {}), call("internal.b", {})};
  granted.pending_tool_calls[1].approval_kind = "file_access";
  // With a grant the write at index 0 is passed over and the file access call is released instead.
  // The approved flag stays false, unlike after a release without a grant.
  chat::release_approved_calls(granted, file_access::TemporaryFileAccessGrant{"/x", "file", std::nullopt});
  EXPECT_TRUE(granted.pending_tool_calls[0].requires_approval);
  EXPECT_FALSE(granted.pending_tool_calls[1].requires_approval);
  EXPECT_FALSE(granted.pending_tool_calls_approved);

  using Tier = records::FileAccessTier;
  records::RunSessionState grants;
  // Of the four grants added below, only the first is dropped: Write on folder /d already covers
  // Read. Read on /n is added since the grant there has no tier, /d as a file is a different kind
  // from /d as a folder, and Delete goes beyond Write. Two plus three gives five, in the order of
  // adding.
  grants.temporary_file_access_grants = {{"/d", "folder", Tier::Write}, {"/n", "file", std::nullopt}};
  chat::add_temporary_grant(grants, {"/d", "folder", Tier::Read});
  chat::add_temporary_grant(grants, {"/n", "file", Tier::Read});
  chat::add_temporary_grant(grants, {"/d", "file", Tier::Read});
  chat::add_temporary_grant(grants, {"/d", "folder", Tier::Delete});
  ASSERT_EQ(grants.temporary_file_access_grants.size(), 5u);
  EXPECT_EQ(grants.temporary_file_access_grants[2].path, "/n") << "a grant without tier never covers";
  EXPECT_EQ(grants.temporary_file_access_grants[4].tier, Tier::Delete);
}

}  // namespace
}  // namespace morvane::orchestrator::approvals
