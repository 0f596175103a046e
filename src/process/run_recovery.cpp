/*
 * Moves the runs still marked running to interrupted in a single UPDATE; the time is read before
 * the write begins, so a failing clock leaves the database untouched.
 */
#include "process/run_recovery.hpp"

#include "db/db_facade.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::process {

std::expected<std::uint64_t, std::string> mark_running_runs_interrupted(db::Transaction& tx, std::string_view now) {
  // Rows already interrupted don't match the WHERE clause, so a second call changes nothing and
  // returns 0. A summary of spaces only counts as blank.
  auto changed = storage_steps::run(tx,
                                    "UPDATE process_runs SET status = 'interrupted', summary = CASE "
                                    "WHEN TRIM(COALESCE(summary, '')) = '' THEN ?2 ELSE summary END, "
                                    "updated_at = ?1 WHERE status = 'running'",
                                    now, kInterruptedRunSummary);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return static_cast<std::uint64_t>(*changed);
}

std::expected<std::uint64_t, std::string> recover_interrupted_process_runs(const db::DbHandle& db) {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return db::db_write(db, kOpRecoverInterruptedProcessRuns, "startup",
                      [now = *now](db::Transaction& tx) { return mark_running_runs_interrupted(tx, now); });
}

}  // namespace morvane::process
