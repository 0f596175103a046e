#pragma once

// Loading one process run: the header with its board, checkpoint, waiting
// gate and pending approval, and the projections built on it.

#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "process/process_run_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpLoadProcessRunState = "process_run.state.load";
inline constexpr const char* kOpLoadProcessRunExecution = "process.run.load_execution";
inline constexpr const char* kOpLoadProgressProjection = "process.run.load_progress_projection";
inline constexpr const char* kOpLoadRunTriggerEvent = "process.run.load_trigger_event";

inline constexpr const char* kProcessRunNotFound = "Process run '{}' was not found";
// The newest version a run could restart on, over `process_runs r JOIN
// processes p`: the process's current published one; a process without one
// (archived) leaves the run's own.
inline constexpr const char* kLatestKnownVersionSql =
    "CASE WHEN p.archived = 0 AND p.current_published_version IS NOT NULL THEN p.current_published_version "
    "ELSE COALESCE(r.latest_known_version, r.process_version) END";

inline constexpr int kMaxStateNodeRuns = 250;
inline constexpr int kMaxStateSteps = 250;

// Whether a read decodes the run's board. A run's board is the snapshot of
// its version, which never changes, so a reader that has it already, or
// does not look at it, skips the work that grows with the board.
enum class RunBoard { Read, Skip };

// None when the run, its process or its version row is missing. With
// RunBoard::Skip the record's snapshot is left empty.
std::expected<std::optional<ProcessRunExecutionRecord>, std::string> read_process_run_row(
    db::Transaction& tx, const std::string& run_id, RunBoard board = RunBoard::Read);
// The 250 newest node runs, each with its newest execution run and that
// run's 250 newest steps.
std::expected<std::optional<ProcessRunDetail>, std::string> read_process_run_detail(db::Transaction& tx,
                                                                                    const std::string& run_id);
std::expected<std::optional<ProcessRunProgressProjection>, std::string> read_process_node_runs(
    db::Transaction& tx, const std::string& run_id);

std::expected<ProcessRunDetail, std::string> load_process_run_state(const db::DbHandle& db, const std::string& run_id);
std::expected<ProcessRunExecutionRecord, std::string> load_process_run_execution(const db::DbHandle& db,
                                                                                 const std::string& run_id,
                                                                                 RunBoard board = RunBoard::Read);
std::expected<std::optional<ProcessRunProgressProjection>, std::string> load_progress_projection(
    const db::DbHandle& db, const std::string& run_id);
// The trigger event that started the run; an unknown run is SQLite's no-rows error.
std::expected<std::optional<std::string>, std::string> load_run_trigger_event(const db::DbHandle& db,
                                                                             const std::string& run_id);

}  // namespace morvane::process
