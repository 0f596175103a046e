/*
 * Stores the outcome of a step in a process run by rewriting the run's checkpoint and database
 * rows inside one write transaction. A finished node goes from persist_node_completion, which
 * opens the transaction, to persist_process_node_completion, which edits a copy of the checkpoint,
 * closes the node run and then updates the run row. When the node had already completed,
 * supersede_reroute first drops the results that the new pass replaces. The other two entry points
 * hand their statements to shared run helpers. Failures travel back as the error string of
 * std::expected.
 */
#include "process/node_outcomes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "process/board_walk.hpp"
#include "process/run_statements.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

// An absent value stays nullopt, while a present JSON null becomes the four-character text null,
// so the two remain distinguishable.
std::optional<std::string> json_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return value->dump();
}

// The node, what it reaches, and every earlier node run of them leave the
// run's results.
std::expected<void, std::string> supersede_reroute(db::Transaction& tx, const ProcessRunExecutionRecord& run,
                                                   const std::string& node_id, const std::string& current_node_run_id,
                                                   records::ProcessCheckpoint& checkpoint) {
  // The binary search and the upper_bound insert both rely on the downstream ids arriving sorted.
  // The node itself is added only if the walk did not already return it: for node c, [b, d]
  // becomes [b, c, d], while [b, c, d] stays unchanged.
  auto targets = downstream_node_ids(run.snapshot, node_id);
  if (!std::binary_search(targets.begin(), targets.end(), node_id))
    targets.insert(std::upper_bound(targets.begin(), targets.end(), node_id), node_id);
  // Only outputs and completion marks are withdrawn. Messages, artifacts and the execution path
  // keep their entries from the earlier pass.
  for (const auto& id : targets) {
    checkpoint.outputs_by_node.erase(id);
    std::erase(checkpoint.completed_node_ids, id);
  }
  for (const auto& id : targets) {
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // Rows already invalidated keep their first timestamp and reason. Excluding the current node
    // run matters because it carries the same node_id as the rows being superseded. Placeholders
    // are numbered, so ?5 takes the last argument although it comes second in the text.
    auto stamped = tx.run(
        "UPDATE process_node_runs SET invalidated_at = ?1, invalidation_reason = ?5 WHERE run_id = ?2 AND node_id = "
        "?3 AND invalidated_at IS NULL AND id <> ?4",
        *now, run.run.id, id, current_node_run_id, kSupersededByReroute);
    if (!stamped) return stamped;
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> persist_process_node_completion(db::Transaction& tx,
                                                                        const ProcessRunExecutionRecord& run,
                                                                        const records::FlowNodeRecord& node,
                                                                        const NodeCompletion& completion,
                                                                        const std::optional<std::string>& next_node_id) {
  // Edits go to a copy, so the caller's run still holds the old checkpoint afterwards.
  records::ProcessCheckpoint checkpoint = run.checkpoint;
  const auto& done = checkpoint.completed_node_ids;
  // This test has to come before the node is appended below, or every completion would look like a
  // reroute. Superseding must also precede storing the new output, which it would otherwise erase.
  if (std::find(done.begin(), done.end(), node.id) != done.end()) {
    if (auto superseded = supersede_reroute(tx, run, node.id, completion.node_run_id, checkpoint); !superseded)
      return std::unexpected(std::move(superseded.error()));
  }
  // On a reroute the two lists diverge. With a, b, c done and c downstream of b, finishing b again
  // leaves completed_node_ids as [a, b], while execution_path grows to [a, b, c, b].
  checkpoint.completed_node_ids.push_back(node.id);
  checkpoint.execution_path.push_back(node.id);
  checkpoint.messages.push_back(records::RuntimeMessage{.role = "assistant",
                                                        .agent_name = std::string(kProcessAgentName),
                                                        .content = completion.raw_response,
                                                        .created_at = completion.finished_at});
  // Without an output no entry is written, and after a reroute the old one is already gone, so
  // later nodes cannot read a stale result.
  if (completion.output) checkpoint.outputs_by_node[node.id] = *completion.output;
  checkpoint.artifacts.insert(checkpoint.artifacts.end(), completion.artifacts.begin(), completion.artifacts.end());

  // The status condition leaves a node run that is no longer running untouched.
  auto completed = tx.run(
      "UPDATE process_node_runs SET status = 'completed', raw_response = ?1, input_json = ?2, output_json = ?3, "
      "finished_at = ?4 WHERE id = ?5 AND status = 'running'",
      completion.raw_response, json_text(completion.input), json_text(completion.output), completion.finished_at,
      completion.node_run_id);
  if (!completed) return std::unexpected(std::move(completed.error()));

  std::string summary = fmt::format(fmt::runtime(kCompletedNode), node.label);
  // Serialized only after every checkpoint edit above, since this text is what the run row will
  // hold.
  const std::string text = json::to_json_text(checkpoint);
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // Only the status list is formatted into the SQL; the values are bound. A run whose status is
  // outside that list keeps its row as it is, and a matching one also loses its waiting gate.
  auto moved = tx.run(fmt::format("UPDATE process_runs SET status = 'running', summary = ?1, next_node_id = ?2, "
                                  "waiting_gate_json = NULL, checkpoint_json = ?3, updated_at = ?4 WHERE id = ?5 AND "
                                  "status IN {}",
                                  kActiveRunStatuses),
                      summary, next_node_id, text, *now, run.run.id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return summary;
}

std::expected<std::string, std::string> persist_node_completion(const db::DbHandle& db, ProcessRunExecutionRecord run,
                                                                records::FlowNodeRecord node, NodeCompletion completion,
                                                                std::optional<std::string> next_node_id) {
  // Copied out first because run is moved into the closure below, while db_write still needs the
  // id as an argument.
  const std::string run_id = run.run.id;
  return db::db_write(db, kOpPersistNodeCompletion, run_id,
                      [run = std::move(run), node = std::move(node), completion = std::move(completion),
                       next_node_id = std::move(next_node_id)](db::Transaction& tx) {
                        return persist_process_node_completion(tx, run, node, completion, next_node_id);
                      });
}

// Touches no node run: the checkpoint is stored as the caller prepared it, together with the next
// node. The helper receives the clock function itself, not a time read beforehand.
std::expected<void, std::string> advance_terminal(const db::DbHandle& db, const std::string& run_id,
                                                  records::ProcessCheckpoint checkpoint,
                                                  std::optional<std::string> next_node_id) {
  return db::db_write(db, kOpTerminalAdvance, run_id,
                      [run_id, checkpoint = std::move(checkpoint), next_node_id = std::move(next_node_id)](
                          db::Transaction& tx) {
                        return update_process_run_checkpoint(tx, run_id, checkpoint, next_node_id, kMovingToNextStep,
                                                             utc_timestamp_now);
                      });
}

std::expected<void, std::string> persist_approval_wait(const db::DbHandle& db, const std::string& run_id,
                                                       const records::ProcessNodeApprovalRecord& approval,
                                                       const char* op_key) {
  // The closure owns copies of the run id and the summary, so it holds no reference to the
  // approval record.
  return db::db_write(db, op_key, run_id, [run_id, summary = approval.summary](db::Transaction& tx) {
    return set_process_run_waiting_capability_approval_sql(tx, run_id, summary, utc_timestamp_now);
  });
}

}  // namespace morvane::process
