#pragma once

// One process node of a published process run on its own for a quality test:
// the caller's input values stand in for the outputs of the node's upstream
// nodes, the run row is an ordinary one, and the command waits until the
// node completed, failed or stopped for an approval.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "process/node_outcomes.hpp"
#include "process/process_run_records.hpp"
#include "process/process_runner.hpp"
#include "records/process/process_board.hpp"
#include "records/process/process_inputs.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpQualityNodeRunCreate = "quality.node_run.create";
inline constexpr const char* kOpQualityPersistCompletion = "quality.node.persist_completion";

inline constexpr const char* kQualityNodeNotFound = "Quality node '{}' was not found";
inline constexpr const char* kQualityNodeNotProcess =
    "Quality node '{}' is type '{}'; only process nodes can run as single-node tests.";
inline constexpr const char* kQualityInputsNotObject = "Quality node input values must be a JSON object.";
inline constexpr const char* kQualityInputRequired = "Quality node input '{}' is required.";
inline constexpr const char* kQualityMissingUpstreamNode = "Missing upstream node for '{}'";
inline constexpr const char* kQualityMissingUpstreamOutput = "Missing upstream output for '{}'";
inline constexpr const char* kOutputNameMissing = "Process output '{}' must have a non-empty name.";
inline constexpr const char* kRunningQualityTest = "Running quality test for {}";

// The checkpoint of a single-node test: "terminal-start" holds the whole
// input object (when it has members) and each input reference of the node
// the member that matches it, under its source node and output.
std::expected<records::ProcessCheckpoint, std::string> build_quality_node_checkpoint(
    const records::ProcessBoardSnapshot& board, const records::FlowNodeRecord& node,
    const std::optional<nlohmann::json>& input_values);

// "[a,b]": the keys of an object in byte order, "[]" for anything else.
std::string sorted_object_keys_text(const std::optional<nlohmann::json>& value);

struct QualityNodeRun {
  std::string id;
  std::string workspace_thread_id;
  std::string process_id;
  std::string version;
  std::string summary;
  std::string node_id;
  std::string checkpoint_json;
  std::string created_at;
};

std::expected<void, std::string> create_quality_node_run(const db::DbHandle& db, const QualityNodeRun& run);

// Records the tested node's completion; the run stays "running" without a
// next node. The run as the writes left it.
std::expected<ProcessRunExecutionRecord, std::string> persist_quality_node_completion(
    const db::DbHandle& db, const std::string& run_id, const records::FlowNodeRecord& node,
    const NodeCompletion& completion);

// The test run's state: completed, failed (a node error is no command error)
// or waiting for a capability approval. Blocks until the node is done.
std::expected<ProcessRunDetail, std::string> run_quality_node_step(const ProcessRunner& runner, const RunEmit& emit,
                                                                   const records::RunQualityNodeStepInput& input);

}  // namespace morvane::process
