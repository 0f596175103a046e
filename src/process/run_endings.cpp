/*
 * Moves a process run from one state to another with guarded SQL updates, each entry point working
 * inside one db_write callback so that the run row and what hangs on it change through the same
 * transaction. Completion, failure and cancellation first update the run row and then call
 * finish_run_trigger_event, which settles the event and its dispatch slot; continuing touches the
 * run row alone. Steps report errors as strings in std::expected and the first failed update ends
 * the callback. The caller passes the timestamp in.
 */
#include "process/run_endings.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "process/run_reads.hpp"
#include "process/run_statements.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {
using Result = std::expected<void, std::string>;
}  // namespace

Result finish_run_trigger_event(db::Transaction& tx, std::string_view run_id, std::string_view status,
                                const std::optional<std::string>& error, std::string_view finished_at) {
  auto event = tx.query_optional("SELECT trigger_event_id FROM process_runs WHERE id = ?1",
                                 [](const db::Statement& row) { return row.column_optional_text(0); }, run_id);
  if (!event) return std::unexpected(std::move(event.error()));
  // The result has layers: the row may be absent, or its trigger_event_id may be NULL. Both mean
  // there is no event to settle, and that counts as success.
  if (!*event || !**event) return {};
  const std::string& event_id = ***event;
  // The status filter leaves an event that has already ended as it is. COALESCE keeps a run id
  // already stored on the event and fills in this one only where the column is NULL.
  auto finished = tx.run(
      "UPDATE trigger_events SET status = ?1, process_run_id = COALESCE(process_run_id, ?2), error = ?3, "
      "finished_at = ?4, claim_owner = NULL, claim_expires_at = NULL WHERE id = ?5 AND status IN ('claimed', "
      "'dispatched')",
      status, run_id, error, finished_at, event_id);
  if (!finished) return finished;
  return tx.run("DELETE FROM process_dispatch_slots WHERE trigger_event_id = ?1", event_id);
}

Result complete_process_run(const db::DbHandle& db, const std::string& run_id, std::string summary, std::string now) {
  return db::db_write(db, kOpCompleteRun, run_id,
                      [run_id, summary = std::move(summary), now = std::move(now)](db::Transaction& tx) -> Result {
                        if (auto done = set_process_run_completed_sql(tx, run_id, summary, fixed_clock(now)); !done)
                          return done;
                        return finish_run_trigger_event(tx, run_id, "succeeded", std::nullopt, now);
                      });
}

std::expected<std::optional<ProcessRunExecutionRecord>, std::string> fail_process_run(const db::DbHandle& db,
                                                                                      const std::string& run_id,
                                                                                      std::string summary,
                                                                                      std::string now,
                                                                                      std::string error) {
  using Read = std::optional<ProcessRunExecutionRecord>;
  // The error text goes to the trigger event, while the run row is given the summary.
  return db::db_write(db, kOpFailRun, run_id,
                      [run_id, summary = std::move(summary), now = std::move(now),
                       error = std::move(error)](db::Transaction& tx) -> std::expected<Read, std::string> {
                        if (auto done = set_process_run_failed_sql(tx, run_id, summary, fixed_clock(now)); !done)
                          return std::unexpected(std::move(done.error()));
                        if (auto done = finish_run_trigger_event(tx, run_id, "failed", error, now); !done)
                          return std::unexpected(std::move(done.error()));
                        // Read after both updates, so the record shows the failed state. A read
                        // error is dropped here, so the callback still succeeds once both updates
                        // have.
                        auto read = read_process_run_row(tx, run_id);
                        return read ? std::move(*read) : Read();
                      });
}

Result cancel_process_run(const db::DbHandle& db, const std::string& run_id, std::string now) {
  return db::db_write(db, kOpCancelRun, run_id, [run_id, now = std::move(now)](db::Transaction& tx) -> Result {
    // The status test sits in the WHERE clause, so checking and changing are one statement. The
    // bound time ?1 fills both updated_at and finished_at.
    auto cancelled = tx.run(fmt::format("UPDATE process_runs SET status = 'cancelled', summary = ?3, "
                                        "waiting_gate_json = NULL, updated_at = ?1, finished_at = ?1 WHERE id = ?2 "
                                        "AND status IN {}",
                                        kActiveRunStatuses),
                            now, run_id, kCancelledByUser);
    if (!cancelled) return cancelled;
    // The count belongs to the update just above, so it must be read before another statement
    // runs. Zero means an unknown id or a status outside kActiveRunStatuses; the query below tells
    // the two apart to pick the message.
    if (tx.changes() == 0) {
      // A run that has ended keeps its own text; an id that names no run is said to be one.
      auto known = tx.query_optional("SELECT 1 FROM process_runs WHERE id = ?1",
                                     [](const db::Statement& row) { return row.column_int64(0); }, run_id);
      if (!known) return std::unexpected(std::move(known.error()));
      if (!*known) return std::unexpected(fmt::format(fmt::runtime(kProcessRunNotFound), shown_id(run_id)));
      return std::unexpected(std::string(kCannotCancel));
    }
    auto nodes = tx.run(
        "UPDATE process_node_runs SET status = 'cancelled', finished_at = ?1 WHERE run_id = ?2 AND status IN "
        "('running', 'waiting_capability_approval')",
        now, run_id);
    if (!nodes) return nodes;
    // The subselect takes all node runs of the run, whatever their status, so an open execution
    // under a node run that had already ended is closed too.
    auto executions = tx.run(
        "UPDATE execution_runs SET status = 'cancelled', summary = ?3, finished_at = ?1 WHERE process_node_run_id IN "
        "(SELECT id FROM process_node_runs WHERE run_id = ?2) AND status IN ('running', 'waiting')",
        now, run_id, kCancelledByUser);
    if (!executions) return executions;
    return finish_run_trigger_event(tx, run_id, "cancelled", std::string(kCancelledByUser), now);
  });
}

Result continue_process_run(const db::DbHandle& db, const std::string& run_id, std::string now) {
  return db::db_write(db, kOpContinueRun, run_id, [run_id, now = std::move(now)](db::Transaction& tx) -> Result {
    auto continued = tx.run(
        "UPDATE process_runs SET status = 'running', summary = ?3, updated_at = ?1 WHERE id = ?2 AND status = "
        "'interrupted'",
        now, run_id, kContinuingInterrupted);
    if (!continued) return continued;
    // An unknown id and a run in another status both change no row, so both get the same message.
    if (tx.changes() != 1) return std::unexpected(std::string(kOnlyInterruptedContinue));
    return {};
  });
}

}  // namespace morvane::process
