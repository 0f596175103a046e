/*
 * Records gate decisions, with the work of each public function done inside one db_write
 * operation. An automatic decision goes straight to a node run and the branch's target. A manual
 * one takes three calls in order: the wait stores the gate, the resolve step puts the user's
 * choice in waiting_gate_json and sets the run running, and the consume step reads that choice,
 * writes the node run and moves the run on. Both routes finish in the same update, which also
 * clears waiting_gate_json, so a choice is not applied twice.
 */
#include "process/gate_records.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "process/board_checks.hpp"
#include "process/board_walk.hpp"
#include "process/node_prompt_inputs.hpp"
#include "process/node_run_rows.hpp"
#include "process/run_statements.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

using Result = std::expected<void, std::string>;

// Moves the run to the branch's target; a run that has ended since the
// runner's check stays as it is and the operation fails.
Result move_to_branch(db::Transaction& tx, const std::string& run_id, const std::string& summary,
                      const std::string& next_node_id, const std::string& checkpoint_json, const std::string& now) {
  // An interrupted run is accepted too and becomes running again. Target, checkpoint and the
  // cleared gate column change in one statement, so the run cannot point at the next node while
  // still holding the old choice.
  auto moved = tx.run(
      "UPDATE process_runs SET status = 'running', summary = ?1, next_node_id = ?2, checkpoint_json = ?3, "
      "waiting_gate_json = NULL, updated_at = ?4 WHERE id = ?5 AND status IN ('running', 'interrupted')",
      summary, next_node_id, checkpoint_json, now, run_id);
  if (!moved) return moved;
  // An UPDATE that matches no row is not an SQL error, so the row count is the only sign that the
  // run is gone or has another status.
  if (tx.changes() != 1) return std::unexpected(std::string(kRunNoLongerRunning));
  return {};
}

// Freezes what the user will decide on: the context built from the current checkpoint and the
// branches from the run's snapshot. It adds no node run; that row is written when the choice is
// applied.
std::expected<std::string, std::string> persist_manual_gate_wait(db::Transaction& tx,
                                                                 const ProcessRunExecutionRecord& run,
                                                                 const records::FlowNodeRecord& node) {
  const auto& settings = node.decision_settings;
  // A node without decision settings is treated as mode None with no inputs.
  auto context = build_node_prompt_inputs(settings ? settings->context_mode : records::ProcessContextMode::None,
                                          settings ? settings->inputs : std::vector<records::ProcessInputRefRecord>{},
                                          run.checkpoint, run.snapshot.nodes);
  if (!context) return std::unexpected(std::move(context.error()));
  auto branches = check_decision_branch_anchors(run.snapshot, node.id);
  if (!branches) return std::unexpected(std::move(branches.error()));
  const records::ManualGateCheckpointRecord gate{.node_id = node.id,
                                                 .node_label = node.label,
                                                 .input_json = context->dump(2),
                                                 .branches = std::move(*branches),
                                                 .note = std::nullopt};
  // The clock is passed as a function, not as a timestamp, so the callee takes the time itself.
  return set_process_run_waiting_manual_gate_sql(tx, run.run.id, node.label, gate, utc_timestamp_now);
}

// Applies a stored choice in the caller's transaction: finds the edge on the board, advances a
// copy of the checkpoint, inserts the completed node run and moves the run to the branch's target.
// Returns the summary written to the run.
std::expected<std::string, std::string> set_decision_node_run(db::Transaction& tx, const ProcessRunExecutionRecord& run,
                                                              const records::StoredGateResolution& resolution) {
  auto branches = check_decision_branch_anchors(run.snapshot, resolution.gate_node_id);
  if (!branches) return std::unexpected(std::move(branches.error()));
  const auto branch = std::find_if(branches->begin(), branches->end(), [&](const records::ManualGateBranchRecord& b) {
    return b.edge_id == resolution.selected_edge_id;
  });
  // resolve_manual_gate stores its JSON without looking inside, so the chosen edge is matched
  // against the snapshot's branches here, before anything is written.
  if (branch == branches->end()) return std::unexpected(std::string(kStoredBranchInvalid));
  const auto node = find_board_node(run.snapshot, resolution.gate_node_id);
  if (!node) return std::unexpected(fmt::format(fmt::runtime(kDecisionNodeNotFound), shown_id(resolution.gate_node_id)));
  // The new row takes the next number: with a highest attempt of 2 it becomes attempt 3. Reading
  // the maximum and inserting happen in the same transaction.
  auto attempt = max_process_node_attempt(tx, run.run.id, node->id);
  if (!attempt) return std::unexpected(std::move(attempt.error()));

  // A choice without a note gives an empty reason in the output, while the row's note stays unset.
  // The automatic route differs in that it refuses an empty reason.
  const nlohmann::json output = {{kDecisionReasonKey, resolution.note.value_or("")}};
  records::ProcessCheckpoint checkpoint = run.checkpoint;
  checkpoint.completed_node_ids.push_back(node->id);
  checkpoint.execution_path.push_back(node->id);
  checkpoint.outputs_by_node[node->id] = output;

  // Used as both start and finish: the row marks the moment the choice was applied, not how long
  // the run waited for it.
  auto at = utc_timestamp_now();
  if (!at) return std::unexpected(std::move(at.error()));
  auto inserted = insert_node_run(tx, NewNodeRun{.run_id = run.run.id,
                                                 .node_id = node->id,
                                                 .node_label = node->label,
                                                 .attempt = *attempt + 1,
                                                 .status = "completed",
                                                 .raw_response = std::nullopt,
                                                 .input_json = resolution.input_json,
                                                 .output_json = output.dump(2),
                                                 .branch_edge_id = branch->edge_id,
                                                 .note = resolution.note,
                                                 .started_at = *at,
                                                 .finished_at = *at});
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  std::string summary = fmt::format(fmt::runtime(kDecisionSummary), node->label, branch->label);
  const std::string checkpoint_json = json::to_json_text(checkpoint);
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // Fails when the run has ended since it was loaded. The error is passed up although the node run
  // is already inserted, so that db_write sees the whole operation as failed.
  if (auto moved = move_to_branch(tx, run.run.id, summary, branch->target_node_id, checkpoint_json, *now); !moved)
    return std::unexpected(std::move(moved.error()));
  return summary;
}

}  // namespace

std::expected<void, std::string> persist_automatic_decision(const db::DbHandle& db, AutomaticDecision decision) {
  // Copied first because the lambda's capture moves decision away, and the order in which function
  // arguments are evaluated is not fixed.
  const std::string run_id = decision.run_id;
  return db::db_write(db, kOpPersistAutomaticDecision, run_id, [d = std::move(decision)](db::Transaction& tx) -> Result {
    // Stricter than the final update, which would also accept an interrupted run: an automatic
    // decision counts only while its run is still running. Checking first also means no node run
    // is inserted for a run that has stopped.
    if (auto running = ensure_process_run_running(tx, d.run_id); !running) return running;
    auto inserted = insert_node_run(tx, NewNodeRun{.run_id = d.run_id,
                                                   .node_id = d.node_id,
                                                   .node_label = d.node_label,
                                                   .attempt = d.attempt,
                                                   .status = "completed",
                                                   .raw_response = d.raw_response,
                                                   .input_json = d.input_json,
                                                   .output_json = d.output_json,
                                                   .branch_edge_id = d.branch_edge_id,
                                                   .note = d.note,
                                                   .started_at = d.started_at,
                                                   .finished_at = d.finished_at});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    const std::string checkpoint_json = json::to_json_text(d.checkpoint);
    // This becomes the run's updated_at, and can be later than the finished_at the caller took
    // before the write.
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    return move_to_branch(tx, d.run_id, d.summary, d.next_node_id, checkpoint_json, *now);
  });
}

std::expected<std::string, std::string> wait_at_manual_gate(const db::DbHandle& db, ProcessRunExecutionRecord run,
                                                            records::FlowNodeRecord node) {
  const std::string run_id = run.run.id;
  // The lambda owns its copies of run and node; the id was copied beforehand because run is moved
  // from here.
  return db::db_write(db, kOpWaitManualGate, run_id, [run = std::move(run), node = std::move(node)](db::Transaction& tx) {
    return persist_manual_gate_wait(tx, run, node);
  });
}

std::expected<void, std::string> resolve_manual_gate(const db::DbHandle& db, const std::string& run_id,
                                                     std::string resolution_json, std::string now) {
  return db::db_write(db, kOpResolveManualGate, run_id,
                      [run_id, resolution_json = std::move(resolution_json), now = std::move(now)](
                          db::Transaction& tx) -> Result {
                        // The placeholders are numbered, not positional in the text: ?4 is the
                        // summary although it appears second, and ?2 is the time. Arguments must
                        // keep the order of the numbers.
                        auto stored = tx.run(
                            "UPDATE process_runs SET status = 'running', waiting_gate_json = ?1, summary = ?4, "
                            "updated_at = ?2 WHERE id = ?3 AND status = 'waiting_manual_gate'",
                            resolution_json, now, run_id, kContinuingAfterGate);
                        if (!stored) return stored;
                        // The first choice sets the status to running, so a second one for the
                        // same gate matches no row and is refused here.
                        if (tx.changes() != 1) return std::unexpected(std::string(kNotWaitingForGate));
                        return {};
                      });
}

// Has three outcomes: an error, an empty optional when no choice is stored, or the choice paired
// with the run's new summary.
std::expected<std::optional<std::pair<records::StoredGateResolution, std::string>>, std::string> consume_gate_resolution(
    const db::DbHandle& db, ProcessRunExecutionRecord run) {
  using Applied = std::optional<std::pair<records::StoredGateResolution, std::string>>;
  const std::string run_id = run.run.id;
  return db::db_write(db, kOpConsumeGateResolution, run_id,
                      [run = std::move(run)](db::Transaction& tx) -> std::expected<Applied, std::string> {
                        auto resolution = read_waiting_gate_json(tx, run.run.id);
                        if (!resolution) return std::unexpected(std::move(resolution.error()));
                        // Returns before any write, so a run without a stored choice is left as it
                        // was.
                        if (!*resolution) return Applied();
                        auto summary = set_decision_node_run(tx, run, **resolution);
                        if (!summary) return std::unexpected(std::move(summary.error()));
                        // The resolution is moved out only now, after set_decision_node_run has
                        // finished reading it by reference.
                        return Applied(std::in_place, std::move(**resolution), std::move(*summary));
                      });
}

}  // namespace morvane::process
