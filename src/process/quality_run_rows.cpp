/*
 * Stores the two ends of running a quality node as a process run: an insert that puts the run in
 * place as 'running', and a later write that records the node's completion and returns the run as
 * it then stands. The second finds the run by id and fails when there is none, so the insert has
 * to come first.
 */
#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "process/quality_node_step.hpp"
#include "process/run_reads.hpp"

namespace morvane::process {

std::expected<void, std::string> create_quality_node_run(const db::DbHandle& db, const QualityNodeRun& run) {
  return db::db_write(db, kOpQualityNodeRunCreate, run.id, [run](db::Transaction& tx) -> std::expected<void, std::string> {
    // ?4 fills both version columns and ?8 both started_at and updated_at, so a new row begins
    // with each pair equal.
    return tx.run(
        "INSERT INTO process_runs (id, workspace_thread_id, process_id, process_version, latest_known_version, status, "
        "summary, next_node_id, waiting_gate_json, checkpoint_json, started_at, updated_at, finished_at, "
        "trigger_event_id) VALUES (?1, ?2, ?3, ?4, ?4, 'running', ?5, ?6, NULL, ?7, ?8, ?8, NULL, NULL)",
        run.id, run.workspace_thread_id, run.process_id, run.version, run.summary, run.node_id, run.checkpoint_json,
        run.created_at);
  });
}

std::expected<ProcessRunExecutionRecord, std::string> persist_quality_node_completion(
    const db::DbHandle& db, const std::string& run_id, const records::FlowNodeRecord& node,
    const NodeCompletion& completion) {
  return db::db_write(
      db, kOpQualityPersistCompletion, run_id,
      [run_id, node, completion](db::Transaction& tx) -> std::expected<ProcessRunExecutionRecord, std::string> {
        auto before = read_process_run_row(tx, run_id);
        if (!before) return std::unexpected(std::move(before.error()));
        // The outer result carries a database error, the inner optional a missing row; each gets
        // its own message.
        if (!*before) return std::unexpected(fmt::format(fmt::runtime(kProcessRunNotFound), run_id));
        if (auto done = persist_process_node_completion(tx, **before, node, completion, std::nullopt); !done)
          return std::unexpected(std::move(done.error()));
        // Read again in the same transaction because `before` was loaded ahead of the write and no
        // longer matches the row.
        auto after = read_process_run_row(tx, run_id);
        if (!after) return std::unexpected(std::move(after.error()));
        if (!*after) return std::unexpected(fmt::format(fmt::runtime(kProcessRunNotFound), run_id));
        return std::move(**after);
      });
}

}  // namespace morvane::process
