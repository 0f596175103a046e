#pragma once

// What a worker hands back for one claimed task, and the local worker: a
// short process-node run of the application's own agent on a copy of the
// dispatching run.

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "delegation/delegation_records.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "records/message_record.hpp"

namespace morvane::delegation {

inline constexpr const char* kLocalWorkerCapability = "local-agent:default";
inline constexpr const char* kUnknownLocalWorker = "Unknown local worker capability '{}'.";
inline constexpr const char* kArtifactsNeedDatabase = "Delegation artifacts require database access.";
inline constexpr const char* kWorkerProducedPlan = "Worker produced a plan.";

struct WorkerCompleted {
  nlohmann::json value;
};
struct WorkerNeedsInput {
  nlohmann::json value;
};
struct WorkerNeedsApproval {
  nlohmann::json value;
};
struct WorkerFailed {
  std::string error;
};
using DelegationWorkerOutcome = std::variant<WorkerCompleted, WorkerNeedsInput, WorkerNeedsApproval, WorkerFailed>;

// Blocking; never fails otherwise than with WorkerFailed. `parent` is the
// dispatching run's copy, with the cancellation token the worker obeys.
DelegationWorkerOutcome run_delegated_worker_task(orchestrator::OrchestratorRun parent, const DelegationTask& task);

// The parent messages the task's context policy admits, oldest first.
std::vector<records::MessageRecord> select_worker_context_messages(const orchestrator::OrchestratorRun& parent,
                                                                   const DelegationTask& task);

// The assignment object the worker's last user message carries.
nlohmann::json delegation_assignment(const DelegationTask& task, const std::vector<DelegationArtifact>& artifacts);
// The output schema of a task that brings none.
nlohmann::json default_task_result_schema();

}  // namespace morvane::delegation
