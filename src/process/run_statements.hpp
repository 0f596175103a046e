#pragma once

// The statements on one process run row that several storage operations
// share. Each runs inside the caller's transaction and never begins, commits
// or rolls back; none looks at the rows it changed unless it says so.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/process/process_run_state.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

// Yields the time a routine writes; its error is returned before any statement.
using RunClock = std::function<std::expected<std::string, std::string>()>;

inline constexpr const char* kRunNoLongerRunning = "operation.cancelled: process execution is no longer running";
inline constexpr const char* kWaitingForManualDecision = "Waiting for manual decision at {}";

// The unfinished statuses; a run in any other status has ended for good.
inline constexpr const char* kActiveRunStatuses =
    "('running', 'interrupted', 'waiting_manual_gate', 'waiting_capability_approval')";

// A clock that always yields `now`.
RunClock fixed_clock(std::string now);

// From an unfinished status only: "completed", next node and gate cleared.
std::expected<void, std::string> set_process_run_completed_sql(db::Transaction& tx, std::string_view run_id,
                                                               std::string_view summary, const RunClock& clock);
// As completion with "failed"; the next node stays.
std::expected<void, std::string> set_process_run_failed_sql(db::Transaction& tx, std::string_view run_id,
                                                            std::string_view summary, const RunClock& clock);
// From an unfinished status only; the gate is cleared.
std::expected<void, std::string> set_process_run_waiting_capability_approval_sql(db::Transaction& tx,
                                                                                 std::string_view run_id,
                                                                                 std::string_view summary,
                                                                                 const RunClock& clock);
// Only while "running" or "interrupted": a run cancelled meanwhile stays
// final and the wait fails with kRunNoLongerRunning. The new summary.
std::expected<std::string, std::string> set_process_run_waiting_manual_gate_sql(
    db::Transaction& tx, std::string_view run_id, std::string_view node_label,
    const records::ManualGateCheckpointRecord& gate, const RunClock& clock);
// Summary, next node and checkpoint of an unfinished run; the status is not
// written, and an ended run keeps its row.
std::expected<void, std::string> update_process_run_checkpoint(db::Transaction& tx, std::string_view run_id,
                                                               const records::ProcessCheckpoint& checkpoint,
                                                               const std::optional<std::string>& next_node_id,
                                                               std::string_view summary, const RunClock& clock);

// The highest attempt of the node in the run over every row, 0 for none.
std::expected<std::int64_t, std::string> max_process_node_attempt(db::Transaction& tx, std::string_view run_id,
                                                                  std::string_view node_id);
// Fails with kRunNoLongerRunning unless the run exists and is "running".
std::expected<void, std::string> ensure_process_run_running(db::Transaction& tx, std::string_view run_id);
// The choice waiting to be applied; none for no row, NULL or a gate still waiting.
std::expected<std::optional<records::StoredGateResolution>, std::string> read_waiting_gate_json(
    db::Transaction& tx, std::string_view run_id);

// Compact, keys gateNodeId, selectedEdgeId, note, inputJson; absent ones null.
std::string serialize_stored_gate_resolution(const records::StoredGateResolution& resolution);

}  // namespace morvane::process
