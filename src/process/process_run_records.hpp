#pragma once

// A process run's node runs and its full state as the run commands answer
// them. Written only, every key every time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "records/process/process_board.hpp"
#include "records/process/process_listing.hpp"
#include "records/process/process_run_state.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/record.hpp"

namespace morvane::process {

// The run a new run is started from (a sub-process node's, a node whose
// model called the run tool, or the parent of a restarted run), with the
// refusals when its tree would pass the depth or the size limit.
struct ParentRunLink {
  std::string run_id;
  std::string too_deep;
  std::string too_many;
};

struct ProcessNodeRunRecord {
  std::string id;
  std::string run_id;
  std::string node_id;
  std::string node_label;
  std::int64_t attempt = 1;
  std::string status;
  std::optional<std::string> raw_response;
  std::optional<std::string> input_json;
  std::optional<std::string> output_json;
  std::optional<std::string> branch_edge_id;
  std::optional<std::string> note;
  std::optional<std::string> invalidated_at;
  std::optional<std::string> invalidation_reason;
  std::string started_at;
  std::optional<std::string> finished_at;
  model::TokenUsageCounts usage;  // zeros when the node made no model call
  std::optional<chat::RunRecord> orchestration_run;
  std::vector<chat::StepRecord> orchestration_steps;
};

inline auto json_record(json::Of<ProcessNodeRunRecord>) {
  using R = ProcessNodeRunRecord;
  return json::record<R>(
      "ProcessNodeRunRecord", json::field(&R::id, "id"), json::field(&R::run_id, "runId"),
      json::field(&R::node_id, "nodeId"), json::field(&R::node_label, "nodeLabel"),
      json::field(&R::attempt, "attempt"), json::field(&R::status, "status"),
      json::field(&R::raw_response, "rawResponse"), json::field(&R::input_json, "inputJson"),
      json::field(&R::output_json, "outputJson"), json::field(&R::branch_edge_id, "branchEdgeId"),
      json::field(&R::note, "note"), json::field(&R::invalidated_at, "invalidatedAt"),
      json::field(&R::invalidation_reason, "invalidationReason"), json::field(&R::started_at, "startedAt"),
      json::field(&R::finished_at, "finishedAt"), json::field(&R::usage, "usage"),
      json::field(&R::orchestration_run, "orchestrationRun"),
      json::field(&R::orchestration_steps, "orchestrationSteps"));
}

struct ProcessRunDetail {
  records::ProcessRunRecord run;
  records::ProcessBoardSnapshot snapshot;
  std::vector<ProcessNodeRunRecord> node_runs;  // at most 250, newest first
  std::optional<records::ManualGateCheckpointRecord> waiting_manual_gate;
  std::optional<records::ProcessNodeApprovalRecord> pending_capability_approval;
  // The start inputs the run was given, as its checkpoint keeps them; null
  // when it was given none.
  std::optional<nlohmann::json> start_inputs;
};

inline auto json_record(json::Of<ProcessRunDetail>) {
  using R = ProcessRunDetail;
  return json::record<R>("ProcessRunDetail", json::field(&R::run, "run"), json::field(&R::snapshot, "snapshot"),
                         json::field(&R::node_runs, "nodeRuns"),
                         json::field(&R::waiting_manual_gate, "waitingManualGate"),
                         json::field(&R::pending_capability_approval, "pendingCapabilityApproval"),
                         json::field(&R::start_inputs, "startInputs"));
}

// A run as the runner takes its next step from it; kept in memory only.
struct ProcessRunExecutionRecord {
  records::ProcessRunRecord run;
  records::ProcessBoardSnapshot snapshot;
  records::ProcessCheckpoint checkpoint;
  std::optional<records::ManualGateCheckpointRecord> waiting_manual_gate;
  std::optional<records::ProcessNodeApprovalRecord> pending_capability_approval;
};

// What each progress event carries: the header and the newest node run,
// without its execution run and steps.
struct ProcessRunProgressProjection {
  records::ProcessRunRecord run;
  std::optional<ProcessNodeRunRecord> node_run;
  std::optional<records::ManualGateCheckpointRecord> waiting_manual_gate;
  std::optional<records::ProcessNodeApprovalRecord> pending_capability_approval;
};

}  // namespace morvane::process
