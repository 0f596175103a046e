#pragma once

// What a process run keeps between its nodes: the manual gate it waits at or
// the choice made there (both in "waiting_gate_json"), and its checkpoint
// ("checkpoint_json").

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "file_access/process_file_access_entry.hpp"
#include "records/checkpoint_records.hpp"
#include "records/process/quality_trace.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

struct ManualGateBranchRecord {
  std::string edge_id;
  std::string label;
  std::string target_node_id;

  friend bool operator==(const ManualGateBranchRecord&, const ManualGateBranchRecord&) = default;
};

inline auto json_record(json::Of<ManualGateBranchRecord>) {
  using R = ManualGateBranchRecord;
  return json::record<R>("ManualGateBranchRecord", json::field(&R::edge_id, "edgeId"),
                         json::field(&R::label, "label"), json::field(&R::target_node_id, "targetNodeId"));
}

struct ManualGateCheckpointRecord {
  std::string node_id;
  std::string node_label;
  std::optional<std::string> input_json;
  std::vector<ManualGateBranchRecord> branches;
  std::optional<std::string> note;

  friend bool operator==(const ManualGateCheckpointRecord&, const ManualGateCheckpointRecord&) = default;
};

inline auto json_record(json::Of<ManualGateCheckpointRecord>) {
  using R = ManualGateCheckpointRecord;
  return json::record<R>("ManualGateCheckpointRecord", json::field(&R::node_id, "nodeId"),
                         json::field(&R::node_label, "nodeLabel"), json::field(&R::input_json, "inputJson"),
                         json::field(&R::branches, "branches").or_default(), json::field(&R::note, "note"));
}

struct StoredGateResolution {
  std::string gate_node_id;
  std::string selected_edge_id;
  std::optional<std::string> note;
  std::optional<std::string> input_json;

  friend bool operator==(const StoredGateResolution&, const StoredGateResolution&) = default;
};

inline auto json_record(json::Of<StoredGateResolution>) {
  using R = StoredGateResolution;
  return json::record<R>("StoredGateResolution", json::field(&R::gate_node_id, "gateNodeId"),
                         json::field(&R::selected_edge_id, "selectedEdgeId"), json::field(&R::note, "note"),
                         json::field(&R::input_json, "inputJson"));
}

// The argument "input" of resolve_manual_gate.
struct ResolveManualGateInput {
  std::string run_id;
  std::string gate_node_id;
  std::string selected_edge_id;
  std::optional<std::string> note;

  friend bool operator==(const ResolveManualGateInput&, const ResolveManualGateInput&) = default;
};

inline auto json_record(json::Of<ResolveManualGateInput>) {
  using R = ResolveManualGateInput;
  return json::record<R>("ResolveManualGateInput", json::field(&R::run_id, "runId"),
                         json::field(&R::gate_node_id, "gateNodeId"),
                         json::field(&R::selected_edge_id, "selectedEdgeId"), json::field(&R::note, "note"));
}

// The gate a run waits at, from its "waiting_gate_json". Only a text that
// starts with "{" and holds the quoted key "branches" is a checkpoint (and
// must then read); anything else, NULL included, is no gate.
std::expected<std::optional<ManualGateCheckpointRecord>, std::string> waiting_gate_from_column(
    const std::optional<std::string_view>& text);

// The choice waiting to be applied; a column that does not read as one
// (a checkpoint still waiting) holds none.
std::optional<StoredGateResolution> gate_resolution_from_column(const std::optional<std::string_view>& text);

struct ProcessCheckpoint {
  std::vector<file_access::ProcessFileAccessEntry> inherited_file_restrictions;
  std::optional<QualityTraceContext> quality_trace;
  std::optional<std::string> quality_model_endpoint_id_override;
  std::vector<RuntimeMessage> messages;
  std::vector<RuntimeArtifact> artifacts;
  std::map<std::string, nlohmann::json> outputs_by_node;
  std::vector<std::string> completed_node_ids;
  std::vector<std::string> execution_path;

  friend bool operator==(const ProcessCheckpoint&, const ProcessCheckpoint&) = default;
};

inline auto json_record(json::Of<ProcessCheckpoint>) {
  using R = ProcessCheckpoint;
  return json::record<R>(
      "ProcessCheckpoint", json::field(&R::inherited_file_restrictions, "inheritedFileRestrictions").or_default(),
      json::field(&R::quality_trace, "qualityTrace").or_default(),
      json::field(&R::quality_model_endpoint_id_override, "qualityModelEndpointIdOverride").or_default(),
      json::field(&R::messages, "messages").or_default(), json::field(&R::artifacts, "artifacts").or_default(),
      json::field(&R::outputs_by_node, "outputsByNode").or_default(),
      json::field(&R::completed_node_ids, "completedNodeIds").or_default(),
      json::field(&R::execution_path, "executionPath").or_default());
}

// A run row's "checkpoint_json": NULL or blank gives the empty checkpoint;
// other text must read.
std::expected<ProcessCheckpoint, std::string> checkpoint_from_column(const std::optional<std::string_view>& text);

}  // namespace morvane::records
