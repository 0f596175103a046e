#pragma once

// The rule layer of delegation over its repository: every change is checked
// against the size limits and the current state of its plan or task before
// the repository stores it. Stateless; copies share the database handle and
// the hub. Blocking: call from the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "delegation/delegation_inputs.hpp"
#include "delegation/delegation_records.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "events/event_hub.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::delegation {

struct DelegationService {
  db::DbHandle db;
  events::EventHub hub;

  std::expected<DelegationPlan, std::string> create_plan(const CreateDelegationPlanInput& input) const;
  // All tasks or none, in input order.
  std::expected<std::vector<DelegationTask>, std::string> dispatch_tasks(
      const DispatchDelegationTasksInput& input) const;
  // The plan, its tasks and its latest event sequence: three reads, not one
  // transaction, so they may show slightly different moments.
  std::expected<DelegationPlanSnapshot, std::string> plan_snapshot(const std::string& plan_id) const;
  // None when no plan matches; at least one identifier is required.
  std::expected<std::optional<DelegationPlanSnapshot>, std::string> find_plan_for_run(
      const DelegationPlanLookupInput& lookup) const;
  // Empty for a plan that is no longer active.
  std::expected<std::vector<DelegationTask>, std::string> claim_ready_tasks(const std::string& plan_id,
                                                                            std::int64_t limit) const;

  // From an active state to any of the eleven; "completed" needs a result.
  std::expected<DelegationTask, std::string> transition_task(const std::string& task_id, const std::string& status,
                                                             const std::optional<nlohmann::json>& result,
                                                             const std::optional<std::string>& error_message) const;
  std::expected<DelegationTask, std::string> retry_task(const std::string& task_id) const;
  // Stops at the first refusal; the tasks cancelled before it stay cancelled.
  std::expected<std::vector<DelegationTask>, std::string> cancel_tasks(const std::vector<std::string>& task_ids) const;
  // Stores the message, then wakes a task waiting for input or an event.
  std::expected<DelegationMessage, std::string> send_message(const TaskMessageInput& input) const;
  // Answers a remote agent's approval request with one of its allowed actions.
  std::expected<DelegationMessage, std::string> resolve_a2a_run_control(const std::string& task_id,
                                                                        const std::string& action) const;
  std::expected<std::optional<DelegationMessage>, std::string> pending_remote_message(
      const std::string& task_id) const;

  std::expected<DelegationArtifact, std::string> write_artifact(const WriteArtifactInput& input) const;
  std::expected<DelegationArtifact, std::string> load_artifact(const std::string& artifact_id) const;
  std::expected<ResourceReservation, std::string> reserve_resource(const ReserveResourceInput& input) const;
  // The new decision's id.
  std::expected<std::string, std::string> record_decision(const RecordDecisionInput& input) const;

  // One call of an "internal.delegation." tool. await_event blocks for up to
  // 300 seconds and ends early, failing, once `cancel` fires.
  std::expected<nlohmann::json, std::string> execute_capability(const std::string& tool_id, nlohmann::json arguments,
                                                                const async::CancellationToken& cancel = {}) const;
};

}  // namespace morvane::delegation
