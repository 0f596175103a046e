/*
 * Does the database work on both sides of starting a child process. prepare_sub_process reads what
 * the start needs in one transaction; persist_sub_process_dispatch later records the node run and
 * moves the parent's checkpoint in another. The first step reserves nothing: the attempt it
 * returns is a computed number, and the second step writes whatever attempt the dispatch carries.
 */
#include "process/sub_process_records.hpp"

#include "db/db_facade.hpp"
#include "process/board_walk.hpp"
#include "process/run_statements.hpp"
#include "process/node_run_rows.hpp"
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
                       // With no earlier row the highest attempt is 0 and this one is 1; after
                       // attempt 3 it is 4. The event is an optional within an optional, the outer
                       // for a missing run row and the inner for a NULL column, and both come out
                       // as no event.
                       return SubProcessPreparation{*highest + 1, event->value_or(std::nullopt)};
                     });
}

std::expected<void, std::string> persist_sub_process_dispatch(const db::DbHandle& db, SubProcessDispatch dispatch) {
  // Copied first because `dispatch` is moved into the callback within the same call, where the
  // order in which arguments are evaluated is not fixed.
  const std::string run_id = dispatch.run_id;
  return db::db_write(db, kOpPersistDispatch, run_id,
                      [d = std::move(dispatch)](db::Transaction& tx) -> std::expected<void, std::string> {
                        // The node run goes in first, and a failure here returns before the parent
                        // is touched. Its times come from the dispatch, whereas the checkpoint
                        // below takes the current time.
                        auto inserted = insert_node_run(tx, NewNodeRun{.run_id = d.run_id,
                                                                       .node_id = d.node_id,
                                                                       .node_label = d.node_label,
                                                                       .attempt = d.attempt,
                                                                       .status = "completed",
                                                                       .input_json = d.input_json,
                                                                       .output_json = d.output_json,
                                                                       .note = std::string(kSubProcessDispatched),
                                                                       .started_at = d.started_at,
                                                                       .finished_at = d.finished_at});
                        if (!inserted) return std::unexpected(std::move(inserted.error()));
                        // The update does not report whether it matched a row, so for a parent
                        // that has already ended this still succeeds and the node run inserted
                        // above stands.
                        return update_process_run_checkpoint(tx, d.run_id, d.checkpoint,
                                                             first_edge_target(d.snapshot, d.node_id),
                                                             kSubProcessDispatched, utc_timestamp_now);
                      });
}

}  // namespace morvane::process
