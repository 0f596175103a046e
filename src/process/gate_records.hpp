#pragma once

// Decisions on a run: a branch the model chose, the wait at a manual gate,
// the user's choice stored, and that choice applied once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "db/db_handle.hpp"
#include "process/process_run_records.hpp"

namespace morvane::process {

inline constexpr const char* kOpPersistAutomaticDecision = "process.decision.persist_automatic";
inline constexpr const char* kOpWaitManualGate = "process.decision.wait_manual";
inline constexpr const char* kOpResolveManualGate = "process.gate.resolve_manual";
inline constexpr const char* kOpConsumeGateResolution = "process.gate.consume_resolution";

inline constexpr const char* kContinuingAfterGate = "Continuing process after manual gate";
inline constexpr const char* kDecisionSummary = "Decision {} -> {}";
inline constexpr const char* kDecisionReasonKey = "__decision_reason__";
inline constexpr const char* kStoredBranchInvalid = "Stored manual-gate branch is invalid";
inline constexpr const char* kDecisionNodeNotFound = "Decision node '{}' was not found";
inline constexpr const char* kNotWaitingForGate = "This process run is not waiting for a manual gate";

struct AutomaticDecision {
  std::string run_id;
  std::string node_id;
  std::string node_label;
  std::int64_t attempt = 1;
  std::string raw_response;
  std::string input_json;
  std::string output_json;
  std::string branch_edge_id;
  std::string next_node_id;
  std::string note;
  std::string started_at;
  std::string finished_at;
  std::string summary;
  records::ProcessCheckpoint checkpoint;
};

// Only for a run still "running": a completed decision node run and the run
// moved to the branch's target.
std::expected<void, std::string> persist_automatic_decision(const db::DbHandle& db, AutomaticDecision decision);

// Stores the gate with the decision context and its branches; writes no
// node run. The run's new summary.
std::expected<std::string, std::string> wait_at_manual_gate(const db::DbHandle& db, ProcessRunExecutionRecord run,
                                                            records::FlowNodeRecord node);

// Stores the choice and sets the run running again; only a run waiting at
// a gate takes it.
std::expected<void, std::string> resolve_manual_gate(const db::DbHandle& db, const std::string& run_id,
                                                     std::string resolution_json, std::string now);

// Applies a stored choice: the decision node run, the run at the branch's
// target, the column cleared. None when no choice is stored.
std::expected<std::optional<std::pair<records::StoredGateResolution, std::string>>, std::string> consume_gate_resolution(
    const db::DbHandle& db, ProcessRunExecutionRecord run);

}  // namespace morvane::process
