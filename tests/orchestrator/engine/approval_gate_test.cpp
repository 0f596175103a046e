/*
 * Drives the run loop with a scripted model to check that marked tool calls stop and wait for the
 * user, and that an approval lets one call through. The tests act as the user by editing the
 * session state between iterations, then compare the executed calls, the progress updates and the
 * queue left behind. One test follows a waiting run on into the database. The last two call the
 * result builder directly with steps made by hand, without the loop.
 */
#include "orchestrator/engine/approval_gate.hpp"

#include <gtest/gtest.h>

#include "chat/chat_db_fixture.hpp"
#include "chat/run_state_storage.hpp"
#include "orchestrator/engine/engine_fixture.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "orchestrator/engine/run_result.hpp"

namespace morvane::orchestrator {
namespace {

using testing::call_of;
using testing::internal_tool;
using testing::mcp_tool;

// Marks calls the way access resolution does: destructive and write effects
// wait for the user.
std::expected<void, std::string> mark_by_effect(records::QueuedToolCall& call, const tools::ToolDescriptor& tool) {
  // Other effects, such as read_only, leave the call unmarked.
  if (tool.effect == "destructive" || tool.effect == "write") {
    call.requires_approval = true;
    call.approval_kind = tool.effect;
  }
  return {};
}

class ApprovalGateTest : public chat::testing::ChatDbTest {
 protected:
  testing::EngineHarness engine_;
  // This must stay below engine_: members are initialised in declaration order, and the reference
  // binds to a member of engine_.
  OrchestratorRun& run = engine_.run;
};

TEST_F(ApprovalGateTest, ADestructiveMcpCallEndsTheRunWaitingWithItsApprovalRow) {
  create("conv-1");
  // The ids match those the harness gives its run. The row starts as "running" so that the last
  // check can see it change to "waiting".
  add_run("conv-1", "run-1", "running");
  engine_.offer(mcp_tool("files", "wipe", "destructive"));
  run.resolve_access = mark_by_effect;
  // The call id is set by hand so that it can be found again in the queued calls of the progress
  // details.
  engine_.model.then(records::ToolCallsAction{{call_of("mcp.files.wipe", {{"all", true}}, "call-1")}});

  auto outcome = run_orchestrator_loop(run);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto& waiting = std::get<records::WaitingStep>(*outcome);
  EXPECT_EQ(waiting.summary, "Waiting for approval to run files.wipe (destructive).");
  EXPECT_EQ(waiting.state.pending_tool_calls.size(), 1u);
  EXPECT_TRUE(waiting.state.pending_tool_calls_require_approval);

  // Waiting is reported as one step updated twice, first running and then waiting, not as two
  // steps.
  ASSERT_EQ(engine_.updates.size(), 2u);
  EXPECT_EQ(engine_.updates[0].step_key, "approval-wait-1");
  EXPECT_EQ(engine_.updates[0].step.status, "running");
  EXPECT_EQ(engine_.updates[1].step.status, "waiting");
  EXPECT_EQ(engine_.updates[1].step.title, "Approval required: Run files.wipe");
  auto details = nlohmann::json::parse(*engine_.updates[1].step.output_json);
  EXPECT_EQ(details["queuedCalls"][0]["callId"], "call-1");

  auto result = build_run_result(*outcome);
  ASSERT_TRUE(result.has_value()) << result.error();
  // The result is moved into the chat form here and must not be used afterwards.
  ASSERT_TRUE(chat::persist_run_result(db(), "run-1", "conv-1", to_chat_run_result(std::move(*result))).has_value());
  // Five columns are joined so that one comparison covers them. A NULL in any of them would make
  // the whole text NULL and fail the check.
  EXPECT_EQ(text("SELECT capability_kind || '|' || effect || '|' || warnings_json || '|' || batch_id || '|' || "
                 "capability_id FROM execution_pending_approvals"),
            "mcp|destructive|[\"This tool declares destructiveHint and may delete, overwrite, or irreversibly change "
            "data.\"]|approval-batch-1|mcp.files.wipe");
  EXPECT_EQ(text("SELECT status FROM execution_runs WHERE id = 'run-1'"), "waiting");
}

// An approval releases only the call it showed; the next marked call is
// shown in its own turn.
TEST_F(ApprovalGateTest, ApprovingTheFirstOfTwoMarkedCallsRunsOnlyTheFirst) {
  engine_.offer(internal_tool("internal.workspace.write_file", "write"));
  run.resolve_access = mark_by_effect;
  // One scripted answer serves all four iterations: once calls are queued, the scripted model
  // answers from the session state instead of its script.
  engine_.model.then(records::ToolCallsAction{{call_of("internal.workspace.write_file", {{"path", "a"}}),
                                               call_of("internal.workspace.write_file", {{"path", "b"}})}});
  // Single iterations are used instead of the loop so that the test can change the state between
  // turns.
  auto first = run_orchestrator_iteration(run);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(std::get<records::WaitingStep>(*first).summary,
            "Approval required before executing 2 tool calls. First approval-required tool: Waiting for approval to "
            "run internal.workspace.write_file (write)..");
  EXPECT_TRUE(engine_.executed.empty());

  // The user approves what was shown.
  auto& state = run.session_state;
  // While a summary is set, the scripted model keeps answering that approval is awaited and never
  // gets to the queued calls.
  state.pending_approval_summary.reset();
  state.pending_approval_payload.reset();
  state.pending_tool_calls_approved = true;

  auto second = run_orchestrator_iteration(run);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(std::holds_alternative<records::ContinueStep>(*second));
  EXPECT_EQ(engine_.executed, (std::vector<std::string>{"internal.workspace.write_file {\"path\":\"a\"}"}));
  ASSERT_EQ(state.pending_tool_calls.size(), 1u);
  EXPECT_TRUE(state.pending_tool_calls[0].requires_approval);
  // The approval is used up by the first call. If the flag stayed set, the call for "b" would run
  // without having been shown.
  EXPECT_FALSE(state.pending_tool_calls_approved);

  auto third = run_orchestrator_iteration(run);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(std::get<records::WaitingStep>(*third).summary,
            "Waiting for approval to run internal.workspace.write_file (write).");
  // Still one executed call: the third iteration only asks.
  EXPECT_EQ(engine_.executed.size(), 1u);
  // The key carries the iteration, not the number of approvals: this is the second approval but
  // the third iteration, hence "approval-wait-3".
  EXPECT_EQ(engine_.updates.back().step_key, "approval-wait-3");
  EXPECT_EQ(nlohmann::json::parse(*engine_.updates.back().step.input_json), (nlohmann::json{{"path", "b"}}));

  // Approved in turn, the second runs and nothing stays queued.
  state.pending_approval_summary.reset();
  state.pending_tool_calls_approved = true;
  auto fourth = run_orchestrator_iteration(run);
  ASSERT_TRUE(fourth.has_value()) << fourth.error();
  EXPECT_EQ(engine_.executed.size(), 2u);
  EXPECT_TRUE(state.pending_tool_calls.empty());
}

// A waiting step whose state holds no approval payload still yields a complete approval. Its ids
// are built from the loop iteration, so 3 gives "approval-batch-3" and "approval-call-3", and the
// payload repeats the 3.
TEST_F(ApprovalGateTest, WaitingResultsWithoutAPayloadUseThePlaceholder) {
  records::RunSessionState state;
  state.loop_iteration = 3;
  auto result = build_run_result(records::WaitingStep{"Waiting", state});
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto& approval = *result->pending_approval;
  EXPECT_EQ(approval.capability_kind, "approval");
  EXPECT_EQ(approval.effect, "approval");
  EXPECT_EQ(approval.capability_id, "pending-approval");
  EXPECT_EQ(approval.capability_name, "Pending approval");
  EXPECT_EQ(approval.batch_id, "approval-batch-3");
  EXPECT_EQ(approval.call_id, "approval-call-3");
  EXPECT_EQ(approval.approval_payload_json, R"({"runLoopIteration":3,"type":"rewritten_resume_placeholder"})");
  // A waiting run is not over, so it has no finish time.
  EXPECT_FALSE(result->finished_at.has_value());
}

// Whether a completed step produces a chat message depends on its run mode and on whether it
// carries structured output.
TEST_F(ApprovalGateTest, CompletedResultsTrimTheAnswerAndKeepNodeOutputsOutOfTheChat) {
  records::RunSessionState chat_state;
  chat_state.run_mode = RunMode::Chat;
  auto chat_result = build_run_result(records::CompletedStep{"  The answer.\n", chat_state, std::nullopt});
  ASSERT_TRUE(chat_result.has_value());
  ASSERT_EQ(chat_result->messages.size(), 1u);
  EXPECT_EQ(chat_result->messages[0].content, "The answer.");
  EXPECT_EQ(chat_result->summary, "The answer.");

  records::RunSessionState node_state;
  node_state.run_mode = RunMode::ProcessNode;
  // A node with structured output returns it as data and adds no message, even though the step
  // also has text.
  auto node = build_run_result(records::CompletedStep{"{}", node_state, nlohmann::json::object()});
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(node->messages.empty());
  EXPECT_EQ(node->structured_output, nlohmann::json::object());
  // The same node state without structured output does give a message, trimmed like a chat answer.
  auto text_node = build_run_result(records::CompletedStep{" Done.\n", node_state, std::nullopt});
  ASSERT_TRUE(text_node.has_value());
  ASSERT_EQ(text_node->messages.size(), 1u);
  EXPECT_EQ(text_node->messages[0].content, "Done.");
  auto plan = build_run_result(records::PlanReadyStep{"# Plan", node_state});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->messages.size(), 1u);

  // Text of only white space is empty once trimmed, and that is an error rather than an empty
  // message.
  auto empty = build_run_result(records::CompletedStep{"  \n", chat_state, std::nullopt});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "Final output cannot be empty after formatting.");
}

}  // namespace
}  // namespace morvane::orchestrator
