#include "process/sub_process_records.hpp"

#include "db/db_facade.hpp"
#include "process/board_walk.hpp"
#include "process/run_statements.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::process {

std::expected<SubProcessPreparation, std::string> prepare_sub_process(const db::DbHandle& db,
                                                                      const std::string& run_id,
                                                                      const std::string& node_id) {
  return db::db_read(db, kOpPrepareSubProcess, run_id,
                     [run_id, node_id](db::Transaction& tx) -> std::expected<SubProcessPreparation, std::string> {
                       auto highest = max_process_node_attempt(tx, run_id, node_id);
                       if (!highest) return std::unexpected(std::move(highest.error()));
                       auto event = tx.query_optional("SELECT trigger_event_id FROM process_runs WHERE id = ?1",
                                                      [](const db::Statement& row) { return row.column_optional_text(0); },
                                                      run_id);
                       if (!event) return std::unexpected(std::move(event.error()));
                       return SubProcessPreparation{*highest + 1, event->value_or(std::nullopt)};
                     });
}

std::expected<void, std::string> persist_sub_process_dispatch(const db::DbHandle& db, SubProcessDispatch dispatch) {
  const std::string run_id = dispatch.run_id;
  return db::db_write(db, kOpPersistDispatch, run_id,
                      [d = std::move(dispatch)](db::Transaction& tx) -> std::expected<void, std::string> {
                        auto inserted = tx.run(
                            "INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, "
                            "raw_response, input_json, output_json, branch_edge_id, note, invalidated_at, "
                            "invalidation_reason, started_at, finished_at) VALUES (?1, ?2, ?3, ?4, ?5, 'completed', "
                            "NULL, ?6, ?7, NULL, ?8, NULL, NULL, ?9, ?10)",
                            new_prefixed_id("pnr"), d.run_id, d.node_id, d.node_label, d.attempt, d.input_json,
                            d.output_json, kSubProcessDispatched, d.started_at, d.finished_at);
                        if (!inserted) return inserted;
                        return update_process_run_checkpoint(tx, d.run_id, d.checkpoint,
                                                             first_edge_target(d.snapshot, d.node_id),
                                                             kSubProcessDispatched, utc_timestamp_now);
                      });
}

}  // namespace morvane::process
