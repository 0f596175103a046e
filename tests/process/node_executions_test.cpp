/*
 * Drives the life of a process node against a real file database and checks the rows it leaves
 * behind. A lookup gives the attempt number and whatever execution can be resumed, a start writes
 * the node run and its execution run and returns both ids, and a completion, failure or approval
 * wait needs those ids, so the calls follow that order. Run "r" on the default board exists before
 * each test body. Results are read both with plain SQL and with the load functions, so stored form
 * and loaded form are checked against each other.
 */
#include <gtest/gtest.h>

#include "process/node_executions.hpp"
#include "process/node_outcomes.hpp"
#include "process_run_fixture.hpp"

namespace morvane::process {
namespace {

class NodeExecutionsTest : public testing::ProcessRunTest {
 protected:
  // The order matters: the base class makes the database and conversation "c", then process "p" is
  // published as "v1", and only then can a run be created on them. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    ProcessRunTest::SetUp();
    publish_default();
    ASSERT_TRUE(create("r"));
  }

  // The attempt number becomes the last digit of the seconds, so attempt 2 starts at 00:00:02Z;
  // this gives a proper time only for attempts 0 to 9. Node "A" is labelled "Step" although the
  // board calls it "A", which lets a test tell a label taken from this input from one taken from
  // the board.
  NodeStartInput start_input(const std::string& node_id, std::int64_t attempt,
                             std::optional<ActiveNodeExecution> resume = {}) {
    return NodeStartInput{.run_id = "r",
                          .node_id = node_id,
                          .node_label = node_id == "A" ? "Step" : node_id,
                          .node_started_at = "2026-01-01T00:00:0" + std::to_string(attempt) + "Z",
                          .execution_started_at = "2026-01-01T00:00:0" + std::to_string(attempt) + "Z",
                          .run_config = {},
                          .resume = std::move(resume),
                          .input_json = std::nullopt,
                          .attempt = attempt};
  }

  // What the runner does at a process node: look up, start, complete.
  std::string run_node(const std::string& node_id) {
    auto lookup = load_active_node(db(), "r", node_id);
    EXPECT_TRUE(lookup) << lookup.error();
    // The active execution is not handed over, so this asks for a new start, not a resume. That
    // fits callers that finish each node before they run it again.
    auto started = start_node(db(), start_input(node_id, lookup->attempt));
    EXPECT_TRUE(started) << started.error();
    // Loaded after the start and anew for each node, so the completion builds on the checkpoint
    // that the nodes before it stored.
    auto run = load_process_run_execution(db(), "r");
    EXPECT_TRUE(run) << run.error();
    // The node must be on the published board, since the search result is used without comparing
    // it to the end.
    const auto board_node = *std::find_if(run->snapshot.nodes.begin(), run->snapshot.nodes.end(),
                                          [&](const records::FlowNodeRecord& n) { return n.id == node_id; });
    // The output names its own node, so a checkpoint shows which node wrote a value: running "B"
    // stores {"from": "B"}.
    auto summary = persist_node_completion(
        db(), *run, board_node,
        NodeCompletion{.node_run_id = started->node_run_id,
                       .finished_at = "2026-01-01T00:01:00Z",
                       .raw_response = "done " + node_id,
                       .artifacts = {},
                       .input = std::nullopt,
                       .output = nlohmann::json{{"from", node_id}}},
        std::nullopt);
    EXPECT_TRUE(summary) << summary.error();
    return started->node_run_id;
  }
};

TEST_F(NodeExecutionsTest, AFirstStartWritesAttemptOneAndItsExecutionRun) {
  auto lookup = load_active_node(db(), "r", "A");
  ASSERT_TRUE(lookup) << lookup.error();
  EXPECT_EQ(lookup->attempt, 1);
  EXPECT_FALSE(lookup->active);
  auto started = start_node(db(), start_input("A", lookup->attempt));
  ASSERT_TRUE(started) << started.error();
  // COALESCE is needed because joining text with NULL in SQL gives NULL for the whole row, which
  // would hide the other columns.
  EXPECT_EQ(text("SELECT attempt || '|' || status || '|' || COALESCE(finished_at, 'NULL') FROM process_node_runs"),
            "1|running|NULL");
  EXPECT_EQ(text("SELECT top_agent || '|' || status || '|' || summary || '|' || COALESCE(state_json, 'NULL') || '|' "
                 "|| process_node_run_id FROM execution_runs WHERE id = '" +
                 started->execution_run_id + "'"),
            "orchestrator|running|Running Step|NULL|" + started->node_run_id);

  // The execution is active: the next pass resumes it with the default state.
  auto again = load_active_node(db(), "r", "A");
  // An expected may only be asked for its error when it holds no value, so the message first tells
  // a failed lookup from one that found nothing active.
  ASSERT_TRUE(again && again->active) << (again ? "no active execution" : again.error());
  EXPECT_EQ(again->active->node_run_id, started->node_run_id);
  // The start left state_json NULL, and that reads back as a default session state, not as an
  // error.
  EXPECT_EQ(again->active->state, records::RunSessionState{});
  // Passing the active execution makes this a resume under the same attempt. The summary then
  // changes in place from "Running Step" to "Resuming process node".
  auto resumed = start_node(db(), start_input("A", again->attempt, again->active));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(text("SELECT summary FROM execution_runs"), "Resuming process node");
}

// Ended attempts still count towards the number of the next one. Attempt 1 fails and attempt 2 is
// cancelled, so the lookup answers 3 with nothing to resume, and next_decision_attempt reaches the
// same 3 from the same rows.
TEST_F(NodeExecutionsTest, FailedAndCancelledAttemptsLeaveNoActiveExecution) {
  auto first = start_node(db(), start_input("A", 1));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(fail_node(db(), "r", first->node_run_id, first->execution_run_id, "boom"));
  auto second = start_node(db(), start_input("A", 2));
  ASSERT_TRUE(second) << second.error();
  // The status is set directly in the table, so the lookup has only the stored row to go by.
  exec("UPDATE process_node_runs SET status = 'cancelled' WHERE id = '" + second->node_run_id + "'");

  auto lookup = load_active_node(db(), "r", "A");
  ASSERT_TRUE(lookup) << lookup.error();
  EXPECT_EQ(lookup->attempt, 3);
  EXPECT_FALSE(lookup->active);
  EXPECT_EQ(text("SELECT status || '|' || raw_response FROM process_node_runs WHERE attempt = 1"), "failed|boom");
  EXPECT_EQ(next_decision_attempt(db(), "r", "A").value(), 3);
}

TEST_F(NodeExecutionsTest, AnInvalidatedNodeRunIsNotResumedAndAnEndedExecutionIsNotCompletedTwice) {
  auto started = start_node(db(), start_input("A", 1));
  ASSERT_TRUE(started) << started.error();
  auto active = load_active_node(db(), "r", "A");
  ASSERT_TRUE(active && active->active);
  // The row changes after the lookup, so the active execution in hand is now out of date. The
  // start has to check the stored node run again and not rely on what it is given.
  exec("UPDATE process_node_runs SET invalidated_at = 'x', invalidation_reason = 'Superseded by process reroute'");
  EXPECT_EQ(start_node(db(), start_input("A", 1, active->active)).error(),
            "The process node execution is no longer active and cannot be resumed.");
  // A refused resume writes nothing to the execution run: its summary is still the one from the
  // first start.
  EXPECT_EQ(text("SELECT summary FROM execution_runs"), "Running Step");

  NodeCompletionInput completion{.run_id = "r",
                                 .execution_run_id = started->execution_run_id,
                                 .status = "completed",
                                 .summary = "Finished",
                                 .finished_at = "2026-01-01T00:02:00Z",
                                 .state_json = "{}",
                                 .messages = {{std::nullopt, "assistant", std::nullopt, "hello", "t"}},
                                 .artifacts = {},
                                 .node_run_id = started->node_run_id,
                                 .pending_approval = std::nullopt};
  // The execution can still be ended although its node run was invalidated. A second call with the
  // same input answers false as a value, not an error, and adds no messages, so one "hello"
  // remains.
  EXPECT_EQ(complete_node_execution(db(), completion).value(), true);
  EXPECT_EQ(complete_node_execution(db(), completion).value(), false);
  EXPECT_EQ(text("SELECT COUNT(*) FROM execution_messages"), "1");
}

// The board loops from C back to A. Running A a second time makes the first results of A, B and C
// stale, while the new run of A must stay valid or its own result would be lost.
TEST_F(NodeExecutionsTest, ARerouteSupersedesEarlierResultsButNotTheNodeRunBeingCompleted) {
  const std::string a1 = run_node("A");
  const std::string b1 = run_node("B");
  const std::string c1 = run_node("C");
  const std::string a2 = run_node("A");

  // Ordering by rowid lists the node runs in the order they were inserted, which is the order they
  // were started.
  EXPECT_EQ(column("SELECT id FROM process_node_runs WHERE invalidation_reason = 'Superseded by process reroute' "
                   "ORDER BY rowid"),
            (std::vector<std::string>{a1, b1, c1}));
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(invalidated_at, 'NULL') FROM process_node_runs WHERE id = '" + a2 +
                 "'"),
            "completed|NULL");
  auto run = load_process_run_execution(db(), "r");
  ASSERT_TRUE(run) << run.error();
  // The execution path is a full history and keeps both visits to A. The completed nodes and the
  // outputs hold only what is still valid, so B and C drop out of them.
  EXPECT_EQ(run->checkpoint.execution_path, (std::vector<std::string>{"A", "B", "C", "A"}));
  EXPECT_EQ(run->checkpoint.completed_node_ids, (std::vector<std::string>{"A"}));
  ASSERT_EQ(run->checkpoint.outputs_by_node.size(), 1u);
  EXPECT_EQ(run->checkpoint.outputs_by_node.at("A"), (nlohmann::json{{"from", "A"}}));
  EXPECT_EQ(run->run.summary, "Completed A");
}

TEST_F(NodeExecutionsTest, ProgressStepsAreWrittenOnceAndFinishedInPlace) {
  auto started = start_node(db(), start_input("A", 1));
  ASSERT_TRUE(started) << started.error();
  const auto step = [](std::string status, std::optional<std::string> finished) {
    return chat::StepFields{.agent_name = "orchestrator", .step_type = "tool", .status = std::move(status),
                            .started_at = "t1", .title = "Read", .detail = "", .finished_at = std::move(finished),
                            .tool_name = "read"};
  };
  // One sink serves all the calls below. The key "k" ties the finish to the row its start wrote,
  // so the first two calls leave one row.
  NodeProgressSink sink{.steps = {}, .execution_run_id = started->execution_run_id, .db = db()};
  ASSERT_TRUE(persist_process_node_progress(sink, {NodeProgressPhase::Started, "k", step("running", std::nullopt)}));
  ASSERT_TRUE(persist_process_node_progress(sink, {NodeProgressPhase::Finished, "k", step("completed", "t2")}));
  EXPECT_EQ(column("SELECT status || '|' || finished_at || '|' || tool_name FROM execution_steps"),
            (std::vector<std::string>{"completed|t2|read"}));
  // A finish whose start was never seen writes a whole step.
  ASSERT_TRUE(persist_process_node_progress(sink, {NodeProgressPhase::Finished, "other", step("failed", "t3")}));
  EXPECT_EQ(text("SELECT COUNT(*) FROM execution_steps"), "2");
}

// An approval request ends the execution without finishing the node. The status "waiting" comes
// with no finish time, and the approval is stored along with it for a later pass to find.
TEST_F(NodeExecutionsTest, AnEndWithAPendingApprovalParksTheNodeRunAndTheRunShowsIt) {
  auto started = start_node(db(), start_input("A", 1));
  ASSERT_TRUE(started) << started.error();
  const chat::NewPendingApproval approval{.batch_id = "b", .call_id = "call", .capability_kind = "builtin",
                                          .capability_id = "files.write", .capability_name = "write_file",
                                          .effect = "write", .summary = "Write a file", .warnings = {"one", "two"},
                                          .approval_payload_json = "{}", .created_at = "t5"};
  auto finished = complete_node_execution(db(), NodeCompletionInput{.run_id = "r",
                                                                     .execution_run_id = started->execution_run_id,
                                                                     .status = "waiting",
                                                                     .summary = "Waiting",
                                                                     .finished_at = std::nullopt,
                                                                     .state_json = "{}",
                                                                     .messages = {},
                                                                     .artifacts = {},
                                                                     .node_run_id = started->node_run_id,
                                                                     .pending_approval = approval});
  ASSERT_TRUE(finished && *finished) << (finished ? "not finished" : finished.error());
  EXPECT_EQ(text("SELECT status FROM process_node_runs"), "waiting_capability_approval");
  // The comparison gives 1 when both times are equal: a new approval counts as last updated when
  // it was created.
  EXPECT_EQ(text("SELECT warnings_json || '|' || (created_at = updated_at) FROM execution_pending_approvals"),
            R"(["one","two"]|1)");

  auto run = load_process_run_execution(db(), "r");
  ASSERT_TRUE(run && run->pending_capability_approval) << (run ? "no approval" : run.error());
  // The approval is loaded from the database first and then used to park the whole run. The run
  // takes its summary from the approval, "Write a file", not the "Waiting" of the execution.
  ASSERT_TRUE(persist_approval_wait(db(), "r", *run->pending_capability_approval));
  EXPECT_EQ(text("SELECT status || '|' || summary FROM process_runs"), "waiting_capability_approval|Write a file");
  auto state = load_process_run_state(db(), "r");
  ASSERT_TRUE(state && state->pending_capability_approval) << (state ? "no approval" : state.error());
  EXPECT_EQ(state->pending_capability_approval->warnings, (std::vector<std::string>{"one", "two"}));
  // "Step" was given only to the start, so the label shown with the approval comes from the stored
  // node run and not from the board.
  EXPECT_EQ(state->pending_capability_approval->node_label, "Step");
  // Waiting for the user, the node is not resumed.
  EXPECT_FALSE(load_active_node(db(), "r", "A")->active);
}

}  // namespace
}  // namespace morvane::process
