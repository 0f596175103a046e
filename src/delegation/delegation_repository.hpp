#pragma once

// The path by which delegation data changes: one storage operation per
// change, each one transaction with its events, then "delegation.changed"
// with the plan's id once it committed. Nothing is published for a refused
// operation or one that changed nothing. The repository checks no rules of
// its own beyond the transition's starting statuses; copies share the
// database handle and the hub. Blocking: call from the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "delegation/delegation_inputs.hpp"
#include "delegation/delegation_records.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "events/event_hub.hpp"

namespace morvane::delegation {

struct DelegationRepository {
  db::DbHandle db;
  events::EventHub hub;

  // Status "active" and the table's limits (13, 2, 3).
  std::expected<DelegationPlan, std::string> create_plan(const CreateDelegationPlanInput& input) const;
  // The tasks created, in input order; `plan` as the caller loaded it.
  std::expected<std::vector<DelegationTask>, std::string> dispatch_tasks(
      const DelegationPlan& plan, const std::vector<NewDelegationTask>& tasks) const;
  // At most `limit` (brought into 1..13), possibly none.
  std::expected<std::vector<DelegationTask>, std::string> claim_ready_tasks(const std::string& plan_id,
                                                                            std::int64_t limit) const;
  std::expected<std::optional<DelegationTask>, std::string> load_task(const std::string& task_id) const;
  // Absent identifiers match every plan.
  std::expected<std::optional<DelegationPlan>, std::string> find_latest_plan(
      const std::optional<std::string>& root_run_id, const std::optional<std::string>& process_run_id,
      const std::optional<std::string>& conversation_id) const;
  // Only a failed, cancelled or timed-out task with attempts left.
  std::expected<DelegationTask, std::string> retry_task(const std::string& task_id) const;
  // Refused with "Invalid delegation task transition from '{}' to '{}'."
  // unless the stored status is one of `from_statuses` (for a checked
  // transition the active ones, for a wake-up the status the caller read).
  std::expected<DelegationTask, std::string> transition_task(const std::string& task_id, const std::string& status,
                                                             const std::optional<nlohmann::json>& result,
                                                             const std::optional<std::string>& error_message,
                                                             std::vector<std::string> from_statuses) const;
  // To `task`, as the caller loaded it; the input's task id is not used again.
  std::expected<DelegationMessage, std::string> add_message(const DelegationTask& task,
                                                            const TaskMessageInput& input) const;
  std::expected<DelegationArtifact, std::string> write_artifact(const WriteArtifactInput& input) const;
  // The decision's id.
  std::expected<std::string, std::string> record_decision(const RecordDecisionInput& input) const;
  std::expected<ResourceReservation, std::string> reserve_resource(const ReserveResourceInput& input) const;
  std::expected<void, std::string> release_resource(const std::string& reservation_id) const;
  std::expected<void, std::string> record_remote_progress(const std::string& task_id,
                                                          const std::optional<std::string>& remote_task_id,
                                                          const std::optional<std::string>& remote_context_id,
                                                          const std::string& remote_state) const;
  // The number of running tasks put back to ready; one notice per task.
  std::expected<std::size_t, std::string> recover_interrupted_tasks() const;
};

// The active statuses as `DelegationRepository::transition_task` takes them.
std::vector<std::string> active_task_statuses();

}  // namespace morvane::delegation
