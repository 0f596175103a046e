#pragma once

// Where a run goes after a node: the completion of a process node (with the
// reroute that supersedes earlier results), passing the start terminal, and
// the wait for a capability approval.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "process/process_run_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpPersistNodeCompletion = "process.node.persist_completion";
inline constexpr const char* kOpTerminalAdvance = "process.terminal.advance";
inline constexpr const char* kOpPersistApprovalWait = "process.node.persist_approval_wait";
inline constexpr const char* kOpQualityPersistApprovalWait = "quality.node.persist_approval_wait";

inline constexpr const char* kCompletedNode = "Completed {}";
inline constexpr const char* kMovingToNextStep = "Moving to next process step";
inline constexpr const char* kSupersededByReroute = "Superseded by process reroute";
inline constexpr const char* kProcessAgentName = "process";

struct NodeCompletion {
  std::string node_run_id;
  std::string finished_at;
  std::string raw_response;
  std::vector<records::RuntimeArtifact> artifacts;
  std::optional<nlohmann::json> input;
  std::optional<nlohmann::json> output;
};

// Completes the running node run, folds the result into the checkpoint and
// moves an unfinished run on. A node completed before first supersedes its
// own earlier results and everything downstream; the node run being
// completed stays current. The run's new summary.
std::expected<std::string, std::string> persist_process_node_completion(db::Transaction& tx,
                                                                        const ProcessRunExecutionRecord& run,
                                                                        const records::FlowNodeRecord& node,
                                                                        const NodeCompletion& completion,
                                                                        const std::optional<std::string>& next_node_id);
std::expected<std::string, std::string> persist_node_completion(const db::DbHandle& db, ProcessRunExecutionRecord run,
                                                                records::FlowNodeRecord node, NodeCompletion completion,
                                                                std::optional<std::string> next_node_id);

std::expected<void, std::string> advance_terminal(const db::DbHandle& db, const std::string& run_id,
                                                  records::ProcessCheckpoint checkpoint,
                                                  std::optional<std::string> next_node_id);

// Only the approval's summary is stored; `op_key` is the process or the quality key.
std::expected<void, std::string> persist_approval_wait(const db::DbHandle& db, const std::string& run_id,
                                                       const records::ProcessNodeApprovalRecord& approval,
                                                       const char* op_key = kOpPersistApprovalWait);

}  // namespace morvane::process
