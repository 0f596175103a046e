#pragma once

// The delegation storage operations as they run inside their transaction on
// the connection the kernel hands them: each changes its rows, appends its
// events and reads back what it returns, or fails with a text (the kernel
// then rolls everything back). None publishes; `DelegationRepository` does,
// after the commit. None submits another storage operation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delegation/delegation_inputs.hpp"
#include "delegation/delegation_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::delegation {

// A plan row with the table's status and limits, its "plan.created" event,
// and the row read back.
struct NewPlanRow {
  std::string id;
  std::string root_run_id;
  std::string objective;
  std::string created_at;
  std::optional<std::string> conversation_id;
  std::optional<std::string> process_run_id;
};
std::expected<DelegationPlan, std::string> create_plan_row(db::Transaction& tx, const NewPlanRow& plan);

// Absent identifiers match every plan; the newest by created_at, then id.
std::expected<std::optional<DelegationPlan>, std::string> query_latest_plan(
    db::Transaction& tx, const std::optional<std::string>& root_run_id,
    const std::optional<std::string>& process_run_id, const std::optional<std::string>& conversation_id);

// Checks the plan's active, fan-out and depth limits and the dependencies
// against what is stored plus the whole batch, then inserts each task
// ("ready", or "blocked" while a dependency is not completed) with its
// dependency rows and "task.created"; the tasks in input order.
std::expected<std::vector<DelegationTask>, std::string> dispatch_task_rows(db::Transaction& tx,
                                                                           const DelegationPlan& plan,
                                                                           const std::vector<NewDelegationTask>& tasks);

// Up to `limit` (brought into 1..13) ready tasks with attempts left, oldest
// first: "running", one more attempt, "task.claimed" each.
std::expected<std::vector<DelegationTask>, std::string> claim_ready_task_rows(db::Transaction& tx,
                                                                              const std::string& plan_id,
                                                                              std::int64_t limit);

struct TaskTransition {
  std::string status;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error_message;
  // The stored statuses the caller decided the change from; any other is
  // refused here, so a change decided on a stale read cannot overwrite one
  // committed meanwhile (a cancel, say).
  std::vector<std::string> from_statuses;
};

// Status, result, error and times; a finishing status releases the task's
// reservations, "completed" readies the plan's blocked tasks whose
// dependencies are all completed. Event "task.{status}".
std::expected<DelegationTask, std::string> transition_task_row(db::Transaction& tx, const std::string& task_id,
                                                               const TaskTransition& change);

// A failed, cancelled or timed-out task with attempts left back to "ready"
// with result, error and times cleared; "task.retried".
std::expected<DelegationTask, std::string> retry_task_row(db::Transaction& tx, const std::string& task_id);

// Keeps a stored remote id where none is given, appends
// "task.remote_progress" with the values given; the task's plan id.
std::expected<std::string, std::string> record_remote_progress_row(db::Transaction& tx, const std::string& task_id,
                                                                   const std::string& remote_state,
                                                                   const std::optional<std::string>& remote_task_id,
                                                                   const std::optional<std::string>& remote_context_id);

// The task's newest message when its last "task.message" event is newer
// than its last "task.remote_progress" event.
std::expected<std::optional<DelegationMessage>, std::string> query_pending_remote_message(db::Transaction& tx,
                                                                                          const std::string& task_id);

// The message row, content already JSON text; "task.message".
std::expected<void, std::string> add_message_row(db::Transaction& tx, const DelegationMessage& message,
                                                 const std::string& content_text);

// The next version of the plan's logical name (the input's version is
// ignored); "artifact.written". The artifact as stored.
std::expected<DelegationArtifact, std::string> write_artifact_row(db::Transaction& tx, DelegationArtifact artifact);
std::expected<std::optional<DelegationArtifact>, std::string> query_artifact(db::Transaction& tx,
                                                                             const std::string& artifact_id);

struct DecisionRow {
  std::string id;
  std::string plan_id;
  std::optional<std::string> task_id;
  std::string decision_type;
  std::string rationale;
  std::vector<nlohmann::json> evidence;
  std::string created_at;
};
std::expected<void, std::string> record_decision_row(db::Transaction& tx, const DecisionRow& decision);

// An active reservation; a key another active reservation holds, in any
// plan, is refused. "resource.reserved".
std::expected<void, std::string> reserve_resource_row(db::Transaction& tx, const ResourceReservation& reservation);

struct ReleasedReservation {
  std::string plan_id;
  std::string task_id;
  std::string resource_key;
};
// Only an active reservation; "resource.released".
std::expected<ReleasedReservation, std::string> release_resource_row(db::Transaction& tx,
                                                                     const std::string& reservation_id,
                                                                     const std::string& released_at);

}  // namespace morvane::delegation
