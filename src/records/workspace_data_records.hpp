/*
 * Gives the counting and the purging of run-time data a shared set of scopes and a JSON form. A
 * count pairs one scope with its rows, the statistics are a list of counts, and a purge result
 * carries such statistics beside the number of deleted rows. Each struct has a json_record
 * overload that lists its members, so a new member stays out of the JSON until it is listed there
 * too.
 */
#pragma once

// The categories of run-time data the user can count and delete, and the
// records the statistics and the purge answer with.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::records {

enum class DataPurgeScope {
  OrchestratorRuns,
  OrchestratorSteps,
  OrchestratorArtifacts,
  CompactionArtifacts,
  Conversations,
  OrchestratorMessages,
  MessageAttachments,
  OrchestratorPendingCapabilityApprovals,
  PendingChatSteers,
  ProcessRuns,
  ProcessNodeRuns,
  TriggerEvents,
  AllRuntimeData,
};

// The strings are given without their enumerators, so only the position links them: the first,
// "orchestrator_runs", belongs to OrchestratorRuns. Insert or move a scope in both lists alike, or
// the later names shift to the wrong scope.
constexpr auto json_enum(json::Of<DataPurgeScope>) {
  return json::unit_enum<DataPurgeScope>(
      "DataPurgeScope",
      {"orchestrator_runs", "orchestrator_steps", "orchestrator_artifacts", "compaction_artifacts", "conversations",
       "orchestrator_messages", "message_attachments", "orchestrator_pending_capability_approvals",
       "pending_chat_steers", "process_runs", "process_node_runs", "trigger_events", "all_runtime_data"});
}

struct WorkspaceDataCount {
  DataPurgeScope scope = DataPurgeScope::OrchestratorRuns;
  std::int64_t row_count = 0;

  friend bool operator==(const WorkspaceDataCount&, const WorkspaceDataCount&) = default;
};

inline auto json_record(json::Of<WorkspaceDataCount>) {
  using R = WorkspaceDataCount;
  return json::record<R>("WorkspaceDataCount", json::field(&R::scope, "scope"), json::field(&R::row_count, "rowCount"));
}

struct WorkspaceDataStats {
  std::vector<WorkspaceDataCount> counts;

  friend bool operator==(const WorkspaceDataStats&, const WorkspaceDataStats&) = default;
};

inline auto json_record(json::Of<WorkspaceDataStats>) {
  using R = WorkspaceDataStats;
  return json::record<R>("WorkspaceDataStats", json::field(&R::counts, "counts"));
}

// The scope is the one the deleted_rows figure belongs to, while `stats` has the same shape as a
// plain statistics answer.
struct WorkspacePurgeResult {
  DataPurgeScope scope = DataPurgeScope::OrchestratorRuns;
  std::uint64_t deleted_rows = 0;
  WorkspaceDataStats stats;
};

inline auto json_record(json::Of<WorkspacePurgeResult>) {
  using R = WorkspacePurgeResult;
  return json::record<R>("WorkspacePurgeResult", json::field(&R::scope, "scope"),
                         json::field(&R::deleted_rows, "deletedRows"), json::field(&R::stats, "stats"));
}

}  // namespace morvane::records
