/*
 * Follows a process run through the database as it stops at a manual gate, takes a choice, and
 * moves on. The steps have a fixed order: wait_at_manual_gate stores the open gate,
 * resolve_manual_gate replaces it with the stored choice, and consume_gate_resolution turns that
 * choice into a node run and a next node. The other tests check that a cancelled run is not
 * revived by any of these, and how dispatching a sub-process moves its parent.
 */
#include <gtest/gtest.h>

#include "process/gate_records.hpp"
#include "process/run_endings.hpp"
#include "process/run_statements.hpp"
#include "process/sub_process_records.hpp"
#include "process_run_fixture.hpp"

namespace morvane::process {
namespace {

class GateRecordsTest : public testing::ProcessRunTest {
 protected:
  // The base fixture goes first, then the process is published, and only then is run r created for
  // it.
  void SetUp() override {
    ProcessRunTest::SetUp();
    publish_default();
    ASSERT_TRUE(create("r"));
  }

  // Loads the run anew on each call, so checks see what the database holds and not a copy from
  // before the last change.
  ProcessRunExecutionRecord loaded() {
    auto run = load_process_run_execution(db(), "r");
    EXPECT_TRUE(run) << run.error();
    return *run;
  }

  std::expected<std::string, std::string> wait() { return wait_at_manual_gate(db(), loaded(), node("gate", "decision", "Gate")); }

  // Always picks the edge yes and passes the input of the open gate back. If no gate is open the
  // input stays empty and the call still goes through, so the refusal can be tested.
  std::expected<void, std::string> resolve(std::optional<std::string> note) {
    const auto gate = loaded().waiting_manual_gate;
    return resolve_manual_gate(db(), "r",
                               serialize_stored_gate_resolution({.gate_node_id = "gate",
                                                                 .selected_edge_id = "yes",
                                                                 .note = std::move(note),
                                                                 .input_json = gate ? gate->input_json : std::nullopt}),
                               "2026-01-01T00:05:00Z");
  }

  // Status and summary in one string, so a single comparison shows that both changed together or
  // that neither did.
  std::string run_row() { return text("SELECT status || '|' || summary FROM process_runs WHERE id = 'r'").value_or(""); }
};

TEST_F(GateRecordsTest, AManualGateWaitsTakesTheChoiceAndAppliesItOnce) {
  auto summary = wait();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(*summary, "Waiting for manual decision at Gate");
  EXPECT_EQ(run_row(), "waiting_manual_gate|Waiting for manual decision at Gate");
  const std::string gate = text("SELECT waiting_gate_json FROM process_runs").value_or("");
  // The input is stored as a string that contains JSON, not as a nested object. The note stays
  // null until someone decides.
  EXPECT_TRUE(gate.starts_with(R"({"nodeId":"gate","nodeLabel":"Gate","inputJson":"{}","branches":[)")) << gate;
  EXPECT_TRUE(gate.ends_with(R"("note":null})")) << gate;
  // Waiting alone leaves no node run; the row is written when the choice is applied.
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_node_runs"), "0");
  ASSERT_TRUE(loaded().waiting_manual_gate);

  ASSERT_TRUE(resolve("go"));
  // Resolving sets the run back to running and closes the gate, but the choice itself is still to
  // be applied.
  EXPECT_EQ(run_row(), "running|Continuing process after manual gate");
  EXPECT_FALSE(loaded().waiting_manual_gate);

  // Two layers: the outer one tells whether the call worked, the inner one whether there was a
  // choice to apply.
  auto applied = consume_gate_resolution(db(), loaded());
  ASSERT_TRUE(applied && *applied) << (applied ? "nothing applied" : applied.error());
  EXPECT_EQ((*applied)->first.selected_edge_id, "yes");
  EXPECT_EQ((*applied)->second, "Decision Gate -> yes");
  // Joining with NULL gives NULL for the whole row, so only raw_response, which a manual choice
  // does not have, needs COALESCE. The parentheses are needed because || binds tighter than =, and
  // the 1 they give means that start and finish are the same moment.
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(raw_response, 'NULL') || '|' || note || '|' || output_json || '|' "
                 "|| branch_edge_id || '|' || (started_at = finished_at) || '|' || attempt FROM process_node_runs"),
            "completed|NULL|go|{\n  \"__decision_reason__\": \"go\"\n}|yes|1|1");
  // The stored choice is cleared in the same step that moves the run on to B along the edge yes.
  EXPECT_EQ(text("SELECT COALESCE(waiting_gate_json, 'NULL') || '|' || next_node_id FROM process_runs"), "NULL|B");
  EXPECT_EQ(loaded().checkpoint.execution_path, (std::vector<std::string>{"gate"}));

  // With the choice used up a second call succeeds but finds nothing, so a repeated call cannot
  // add another node run.
  auto again = consume_gate_resolution(db(), loaded());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(*again);
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_node_runs"), "1");
}

TEST_F(GateRecordsTest, ACancelledRunStaysCancelled) {
  // The run is cancelled while its gate is open, the state in which a late answer could still
  // arrive.
  ASSERT_TRUE(wait());
  ASSERT_TRUE(cancel_process_run(db(), "r", "2026-01-01T00:06:00Z"));
  const std::string cancelled = "cancelled|Cancelled by user";
  ASSERT_EQ(run_row(), cancelled);

  EXPECT_EQ(resolve("go").error(), "This process run is not waiting for a manual gate");
  EXPECT_EQ(continue_process_run(db(), "r", "2026-01-01T00:07:00Z").error(),
            "Only interrupted process runs can be continued");
  EXPECT_EQ(wait().error(), "operation.cancelled: process execution is no longer running");
  // An automatic decision is refused in the same way, and the count at the end of the test shows
  // that it left no row behind.
  EXPECT_EQ(persist_automatic_decision(db(), AutomaticDecision{.run_id = "r",
                                                                .node_id = "gate",
                                                                .node_label = "Gate",
                                                                .raw_response = "r",
                                                                .input_json = "{}",
                                                                .output_json = "{}",
                                                                .branch_edge_id = "yes",
                                                                .next_node_id = "B",
                                                                .note = "n",
                                                                .started_at = "t",
                                                                .finished_at = "t",
                                                                .summary = "s",
                                                                .checkpoint = {}})
                .error(),
            "operation.cancelled: process execution is no longer running");

  // A dispatch is treated differently from a decision: it succeeds and its node run is recorded,
  // but the run row stays cancelled.
  auto dispatched = persist_sub_process_dispatch(db(), SubProcessDispatch{.run_id = "r",
                                                                          .snapshot = board(),
                                                                          .node_id = "A",
                                                                          .node_label = "A",
                                                                          .input_json = "{}",
                                                                          .output_json = "{}",
                                                                          .started_at = "t",
                                                                          .finished_at = "t",
                                                                          .checkpoint = {},
                                                                          .attempt = 1});
  ASSERT_TRUE(dispatched) << dispatched.error();
  EXPECT_EQ(run_row(), cancelled);
  EXPECT_EQ(text("SELECT note FROM process_node_runs"), "Sub-process dispatched");
  // The single row is the dispatch; none of the refused calls above wrote one.
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_node_runs"), "1");
}

TEST_F(GateRecordsTest, ADispatchMovesARunningParentToTheNodesFirstSuccessor) {
  // Preparing comes first because it gives the attempt number that the dispatch then stores.
  auto prepared = prepare_sub_process(db(), "r", "B");
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->attempt, 1);
  EXPECT_EQ(prepared->trigger_event_id, std::nullopt);
  ASSERT_TRUE(persist_sub_process_dispatch(db(), SubProcessDispatch{.run_id = "r",
                                                                    .snapshot = board(),
                                                                    .node_id = "B",
                                                                    .node_label = "B",
                                                                    .input_json = "{}",
                                                                    .output_json = "{}",
                                                                    .started_at = "t",
                                                                    .finished_at = "t",
                                                                    .checkpoint = {},
                                                                    .attempt = prepared->attempt}));
  // The parent does not wait for the sub-process. It stays running and moves to C, the successor
  // of B on the board passed as snapshot.
  EXPECT_EQ(text("SELECT status || '|' || summary || '|' || next_node_id FROM process_runs"),
            "running|Sub-process dispatched|C");
  // The stored dispatch counts as the first attempt at B, so the next one is 2.
  EXPECT_EQ(prepare_sub_process(db(), "r", "B")->attempt, 2);
}

}  // namespace
}  // namespace morvane::process
