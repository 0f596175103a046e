/*
 * Holds the statements that change or check a run's row, all inside the caller's transaction. The
 * updates test the current status in their WHERE clause, so a run that has left the accepted
 * statuses isn't overwritten. When that happens, the ending, approval and checkpoint updates
 * change no row and still succeed, while the move to a manual gate reports an error. Each update
 * asks its clock for the time first, and a clock error stops the write.
 */
#include "process/run_statements.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process {

// The closure owns the string and returns a copy on each call, so several updates given this clock
// share one time.
RunClock fixed_clock(std::string now) {
  return [now = std::move(now)]() -> std::expected<std::string, std::string> { return now; };
}

namespace {

// The status fragment is pasted into the SQL text, so it must be a literal from this code; the
// summary, time and id are bound as parameters. One reading of the clock fills both the update and
// finish times.
std::expected<void, std::string> end_run(db::Transaction& tx, std::string_view status_sql, std::string_view run_id,
                                         std::string_view summary, const RunClock& clock) {
  auto now = clock();
  if (!now) return std::unexpected(std::move(now.error()));
  return tx.run(fmt::format("UPDATE process_runs SET {}, summary = ?1, waiting_gate_json = NULL, updated_at = ?2, "
                            "finished_at = ?2 WHERE id = ?3 AND status IN {}",
                            status_sql, kActiveRunStatuses),
                summary, *now, run_id);
}

}  // namespace

std::expected<void, std::string> set_process_run_completed_sql(db::Transaction& tx, std::string_view run_id,
                                                               std::string_view summary, const RunClock& clock) {
  // Completion also clears the next node; a failed run keeps the one it had.
  return end_run(tx, "status = 'completed', next_node_id = NULL", run_id, summary, clock);
}

std::expected<void, std::string> set_process_run_failed_sql(db::Transaction& tx, std::string_view run_id,
                                                            std::string_view summary, const RunClock& clock) {
  return end_run(tx, "status = 'failed'", run_id, summary, clock);
}

std::expected<void, std::string> set_process_run_waiting_capability_approval_sql(db::Transaction& tx,
                                                                                 std::string_view run_id,
                                                                                 std::string_view summary,
                                                                                 const RunClock& clock) {
  auto now = clock();
  if (!now) return std::unexpected(std::move(now.error()));
  // The finish time and next node are left alone, since the run is paused and not ended.
  return tx.run(fmt::format("UPDATE process_runs SET status = 'waiting_capability_approval', summary = ?1, "
                            "waiting_gate_json = NULL, updated_at = ?2 WHERE id = ?3 AND status IN {}",
                            kActiveRunStatuses),
                summary, *now, run_id);
}

std::expected<std::string, std::string> set_process_run_waiting_manual_gate_sql(
    db::Transaction& tx, std::string_view run_id, std::string_view node_label,
    const records::ManualGateCheckpointRecord& gate, const RunClock& clock) {
  std::string summary = fmt::format(fmt::runtime(kWaitingForManualDecision), node_label);
  const std::string text = json::to_json_text(gate);
  auto now = clock();
  if (!now) return std::unexpected(std::move(now.error()));
  auto done = tx.run(
      "UPDATE process_runs SET status = 'waiting_manual_gate', summary = ?1, waiting_gate_json = ?2, updated_at = ?3 "
      "WHERE id = ?4 AND status IN ('running', 'interrupted')",
      summary, text, *now, run_id);
  if (!done) return std::unexpected(std::move(done.error()));
  // An unknown run and one in another status look the same here: no row changed. The error keeps
  // the caller from treating the run as waiting when no gate was stored.
  if (tx.changes() != 1) return std::unexpected(std::string(kRunNoLongerRunning));
  return summary;
}

std::expected<void, std::string> update_process_run_checkpoint(db::Transaction& tx, std::string_view run_id,
                                                               const records::ProcessCheckpoint& checkpoint,
                                                               const std::optional<std::string>& next_node_id,
                                                               std::string_view summary, const RunClock& clock) {
  const std::string text = json::to_json_text(checkpoint);
  auto now = clock();
  if (!now) return std::unexpected(std::move(now.error()));
  // Summary, next node and checkpoint change in one statement, so they can't disagree about how
  // far the run got.
  return tx.run(fmt::format("UPDATE process_runs SET summary = ?1, next_node_id = ?2, checkpoint_json = ?3, "
                            "updated_at = ?4 WHERE id = ?5 AND status IN {}",
                            kActiveRunStatuses),
                summary, next_node_id, text, *now, run_id);
}

std::expected<std::int64_t, std::string> max_process_node_attempt(db::Transaction& tx, std::string_view run_id,
                                                                  std::string_view node_id) {
  // MAX over no rows is NULL, which COALESCE turns into 0, so a node that never ran gives 0 and
  // one with attempts 1 and 2 gives 2.
  return tx.query_one(
      "SELECT COALESCE(MAX(attempt), 0) FROM process_node_runs WHERE run_id = ?1 AND node_id = ?2",
      [](const db::Statement& row) { return row.column_int64(0); }, run_id, node_id);
}

std::expected<void, std::string> ensure_process_run_running(db::Transaction& tx, std::string_view run_id) {
  auto running = tx.query_optional("SELECT status = 'running' FROM process_runs WHERE id=?1",
                                   [](const db::Statement& row) { return row.column_int64(0) != 0; }, run_id);
  if (!running) return std::unexpected(std::move(running.error()));
  // A missing run counts as not running and gets the same error.
  if (!running->value_or(false)) return std::unexpected(std::string(kRunNoLongerRunning));
  return {};
}

std::expected<std::optional<records::StoredGateResolution>, std::string> read_waiting_gate_json(
    db::Transaction& tx, std::string_view run_id) {
  auto text = tx.query_optional("SELECT waiting_gate_json FROM process_runs WHERE id = ?1",
                                [](const db::Statement& row) { return row.column_optional_text(0); }, run_id);
  if (!text) return std::unexpected(std::move(text.error()));
  // The outer optional is empty when the run doesn't exist, the inner one when its column is NULL;
  // both mean there is no resolution.
  if (!*text || !**text) return std::nullopt;
  // The same column also receives the gate checkpoint when a run starts to wait, so the text
  // passed on may be of either kind.
  return records::gate_resolution_from_column(std::string_view(***text));
}

std::string serialize_stored_gate_resolution(const records::StoredGateResolution& resolution) {
  return json::to_json_text(resolution);
}

}  // namespace morvane::process
