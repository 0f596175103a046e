/*
 * Changes the stored row of a delegation task and looks up the message a remote agent has yet to
 * see progress on. Each of the three writers loads the task, reads the clock, updates the row and
 * appends an event, all in the transaction passed in. An error returns at once and undoes nothing
 * here, so statements that already ran are left to the owner of the transaction. A transition can
 * reach further than its own row: a terminal status releases the task's reservations, and
 * completion can make blocked tasks of the same plan ready.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/delegation_storage.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "delegation/task_recovery.hpp"
#include "utils/time.hpp"

namespace morvane::delegation {
namespace {

// A missing text becomes JSON null, so the payload keeps the key instead of dropping it.
nlohmann::json optional_text_value(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// Folds the two ways query_task can come back without a task, a failed query and no such row, into
// one error, so callers test a single level.
std::expected<DelegationTask, std::string> existing_task(db::Transaction& tx, const std::string& task_id) {
  auto task = query_task(tx, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(fmt::format(fmt::runtime(kTaskDoesNotExist), task_id));
  return std::move(**task);
}

// Reads the row back after an update in the same transaction. Here a missing row gets the caller's
// own message, used as it stands and without the id.
std::expected<DelegationTask, std::string> reloaded_task(db::Transaction& tx, const std::string& task_id,
                                                         const char* missing) {
  auto task = query_task(tx, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(std::string(missing));
  return std::move(**task);
}

}  // namespace

// Decides in transition_task_row whether finished_at is set and reservations are released. A new
// final status has to be added here, or its tasks keep their reservations active.
bool is_terminal_task_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" || status == "timed_out";
}

// The caller defines which moves are legal through from_statuses; the target status is not checked
// against a list here, and an empty from_statuses refuses every change.
std::expected<DelegationTask, std::string> transition_task_row(db::Transaction& tx, const std::string& task_id,
                                                               const TaskTransition& change) {
  auto task = existing_task(tx, task_id);
  if (!task) return task;
  // Decided from a read outside this transaction: the stored status must
  // still be one the caller started from.
  if (std::ranges::find(change.from_statuses, task->status) == change.from_statuses.end())
    return std::unexpected(fmt::format(fmt::runtime(kInvalidTransition), task->status, change.status));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  const bool finishing = is_terminal_task_status(change.status);
  std::optional<std::string> started_at = task->started_at;
  // A start time already stored is kept. Retry and recovery set it to NULL, so the next change to
  // "running" stamps a new one.
  if (change.status == "running" && !started_at) started_at = *now;
  std::optional<std::string> result_text;
  // The UPDATE below writes result_json and error_message every time, so a transition that brings
  // neither clears what was stored.
  if (change.result) {
    auto text = json_value_to_text(*change.result);
    if (!text) return std::unexpected(std::move(text.error()));
    result_text = std::move(*text);
  }
  auto updated = tx.run(
      "UPDATE delegation_tasks SET status=?2,result_json=?3,error_message=?4,started_at=?5,finished_at=?6,"
      "updated_at=?7 WHERE id=?1",
      task_id, change.status, result_text, change.error_message, started_at,
      finishing ? std::optional<std::string>(*now) : std::nullopt, *now);
  if (!updated) return std::unexpected(std::move(updated.error()));
  // Only active reservations are touched, so one released earlier keeps its first released_at.
  if (finishing) {
    auto released = tx.run(
        "UPDATE delegation_resource_reservations SET status='released',released_at=?2 "
        "WHERE task_id=?1 AND status='active'",
        task_id, *now);
    if (!released) return std::unexpected(std::move(released.error()));
  }
  // The event type is built from the status, so "failed" is logged as "task.failed".
  auto event = append_event(tx, task->plan_id, task_id, "task." + change.status,
                            nlohmann::json{{"error", optional_text_value(change.error_message)},
                                           {"status", change.status}});
  if (!event) return std::unexpected(std::move(event.error()));
  // This has to follow the UPDATE above, because the subquery must see this task as completed. If
  // C depends on A and B, completing A leaves C blocked while B is running; completing B then
  // makes C ready. A dependency that failed or was cancelled still counts as unfinished and keeps
  // C blocked.
  if (change.status == kTaskCompleted) {
    // Blocked tasks none of whose dependencies is unfinished; no event of their own.
    auto unblocked = tx.run(
        "UPDATE delegation_tasks SET status='ready',updated_at=?2 WHERE plan_id=?1 AND status='blocked' AND "
        "NOT EXISTS (SELECT 1 FROM delegation_task_dependencies d JOIN delegation_tasks dependency ON "
        "dependency.id=d.depends_on_task_id WHERE d.task_id=delegation_tasks.id AND "
        "dependency.status<>'completed')",
        task->plan_id, *now);
    if (!unblocked) return std::unexpected(std::move(unblocked.error()));
  }
  // The local task still holds the values from before the update, so the row is read again for the
  // caller.
  return reloaded_task(tx, task_id, kUpdatedTaskMissing);
}

// Makes a finished task ready again and wipes the traces of its last run. The attempt count is
// read but not changed: with 1 of 3 attempts used, the event says attempt 2 while the row keeps 1.
std::expected<DelegationTask, std::string> retry_task_row(db::Transaction& tx, const std::string& task_id) {
  auto task = existing_task(tx, task_id);
  if (!task) return task;
  if (std::ranges::find(kRetryableTaskStatuses, task->status) == kRetryableTaskStatuses.end())
    return std::unexpected(std::string(kNotRetryable));
  // A task with 3 of 3 attempts used is refused here, before anything is written.
  if (task->attempt_count >= task->max_attempts) return std::unexpected(std::string(kRetriesExhausted));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  auto updated = tx.run(
      "UPDATE delegation_tasks SET status='ready',result_json=NULL,error_message=NULL,started_at=NULL,"
      "finished_at=NULL,updated_at=?2 WHERE id=?1",
      task_id, *now);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto event =
      append_event(tx, task->plan_id, task_id, "task.retried", nlohmann::json{{"attempt", task->attempt_count + 1}});
  if (!event) return std::unexpected(std::move(event.error()));
  return reloaded_task(tx, task_id, kRetriedTaskMissing);
}

// Notes progress without touching the task's status; remote_state is kept only in the event. The
// plan id is returned, not the task.
std::expected<std::string, std::string> record_remote_progress_row(db::Transaction& tx, const std::string& task_id,
                                                                   const std::string& remote_state,
                                                                   const std::optional<std::string>& remote_task_id,
                                                                   const std::optional<std::string>& remote_context_id) {
  auto task = existing_task(tx, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // COALESCE keeps a stored remote id when the argument is empty. The event payload shows null in
  // that case, so it tells what this call brought and not what the row holds.
  auto updated = tx.run(
      "UPDATE delegation_tasks SET remote_task_id=COALESCE(?2,remote_task_id),"
      "remote_context_id=COALESCE(?3,remote_context_id),updated_at=?4 WHERE id=?1",
      task_id, remote_task_id, remote_context_id, *now);
  if (!updated) return std::unexpected(std::move(updated.error()));
  const nlohmann::json payload = {{"remoteContextId", optional_text_value(remote_context_id)},
                                  {"remoteState", remote_state},
                                  {"remoteTaskId", optional_text_value(remote_task_id)}};
  auto event = append_event(tx, task->plan_id, task_id, "task.remote_progress", payload);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::move(task->plan_id);
}

// Compares the newest message event with the newest progress event by sequence. A message at 7 and
// progress at 5 means the message is pending; progress at 9 means there is none.
std::expected<std::optional<DelegationMessage>, std::string> query_pending_remote_message(db::Transaction& tx,
                                                                                          const std::string& task_id) {
  struct Cursor {
    std::int64_t message = 0;
    std::int64_t progress = 0;
  };
  // Aggregates without GROUP BY yield one row even for a task without events. COALESCE then gives
  // 0 and 0, which the comparison below treats as nothing pending.
  auto cursor = tx.query_one(
      "SELECT COALESCE(MAX(CASE WHEN event_type='task.message' THEN sequence END),0), "
      "COALESCE(MAX(CASE WHEN event_type='task.remote_progress' THEN sequence END),0) FROM delegation_events "
      "WHERE task_id=?1",
      [](const db::Statement& row) -> std::expected<Cursor, std::string> {
        auto message = db::int64_column(row, 0);
        if (!message) return std::unexpected(std::move(message.error()));
        auto progress = db::int64_column(row, 1);
        if (!progress) return std::unexpected(std::move(progress.error()));
        return Cursor{*message, *progress};
      },
      task_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  if (cursor->message <= cursor->progress) return std::optional<DelegationMessage>();
  // Only the newest message is returned, even when several came after the last progress. The text
  // is put together once and relies on kMessageSelect ending where a WHERE clause can follow.
  static const std::string latest = std::string(kMessageSelect) + " WHERE task_id=?1 ORDER BY created_at DESC,id DESC LIMIT 1";
  return tx.query_optional(latest, delegation_message_from_row, task_id);
}

}  // namespace morvane::delegation
