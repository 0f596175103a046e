// Task control: checked transitions, retry, cancel, messages and the answer
// to a remote agent's approval request.
#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "delegation/delegation_limits.hpp"
#include "delegation/delegation_reads.hpp"
#include "delegation/delegation_repository.hpp"
#include "delegation/delegation_service.hpp"
#include "records/a2a_run_control.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::delegation {

namespace {

// transition_task accepts a target status only if it stands here. The size is written out, so keep
// it equal to the number of entries: with 12 declared and 11 given, the last entry would be an
// empty string and an empty status would be accepted.
constexpr std::array<std::string_view, 11> kTaskStatuses = {
    "ready",   "running",   "waiting_for_input", "waiting_for_approval", "waiting_for_resource", "waiting_for_event",
    "blocked", "completed", "failed",            "cancelled",            "timed_out"};
// The kinds a caller may pass to send_message. "a2a_run_control" is left out on purpose of the
// check there: resolve_a2a_run_control builds that kind itself and does not go through this list.
constexpr std::array<std::string_view, 5> kMessageKinds = {"instruction", "follow_up", "input", "result", "status"};
constexpr const char* kCancelledByOrchestrator = "Cancelled by orchestrator.";
constexpr const char* kWaitingForApproval = "waiting_for_approval";

// Turns a missing task into an error, so callers handle one failure path and then hold a real
// record. The copy is a snapshot: its status may be out of date by the time a write follows, which
// is why the writes below also name the statuses they may start from.
std::expected<DelegationTask, std::string> load_existing_task(const DelegationRepository& repository,
                                                              const std::string& task_id) {
  auto task = repository.load_task(task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (!*task) return std::unexpected(fmt::format(fmt::runtime(kTaskDoesNotExist), task_id));
  return std::move(**task);
}

// A message wakes a task that waits for input or an event; the status read
// before the message is the only one the wake-up may start from.
std::expected<void, std::string> wake_task(const DelegationRepository& repository, const DelegationTask& task) {
  auto woken = repository.transition_task(task.id, "ready", std::nullopt, std::nullopt, {task.status});
  if (!woken) return std::unexpected(std::move(woken.error()));
  return {};
}

}  // namespace

// The arguments are checked first, then the stored status, then the write. cancel_tasks uses this
// same path, so a rule added here also governs cancelling.
std::expected<DelegationTask, std::string> DelegationService::transition_task(
    const std::string& task_id, const std::string& status, const std::optional<nlohmann::json>& result,
    const std::optional<std::string>& error_message) const {
  if (auto checked = ensure_text_within_limit("taskId", task_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (result) {
    if (auto checked = ensure_json_within_limit(*result, kMessageContentBytes, "result"); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  if (error_message) {
    if (auto checked = ensure_length_within_limit("error", *error_message, kLongTextBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  const DelegationRepository repository{db, hub};
  auto task = load_existing_task(repository, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  // There is no table of allowed pairs. A task that has not ended may go to any listed status, so
  // "running" to "blocked" passes, while a task in a terminal status is refused whatever the
  // target. Both refusals use the same text with the old and new status.
  if (is_terminal_task_status(task->status) || std::ranges::find(kTaskStatuses, status) == kTaskStatuses.end())
    return std::unexpected(fmt::format(fmt::runtime(kInvalidTransition), task->status, status));
  // Only the presence of a result is tested, not its shape.
  if (status == kTaskCompleted && !result) return std::unexpected("Completed delegation tasks require a structured result.");
  // The active statuses go along as the permitted starting points, because the task may have ended
  // since it was read above.
  return repository.transition_task(task_id, status, result, error_message, active_task_statuses());
}

// Only the right to retry is decided here, from the status just read; resetting the task is left
// to the repository.
std::expected<DelegationTask, std::string> DelegationService::retry_task(const std::string& task_id) const {
  const DelegationRepository repository{db, hub};
  auto task = load_existing_task(repository, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (std::ranges::find(kRetryableTaskStatuses, task->status) == kRetryableTaskStatuses.end())
    return std::unexpected(kNotRetryable);
  return repository.retry_task(task_id);
}

std::expected<std::vector<DelegationTask>, std::string> DelegationService::cancel_tasks(
    const std::vector<std::string>& task_ids) const {
  if (task_ids.empty()) return std::unexpected("cancel requires at least one taskId.");
  if (auto checked = ensure_id_list_within_limit(task_ids, "taskIds"); !checked)
    return std::unexpected(std::move(checked.error()));
  std::vector<DelegationTask> cancelled;
  cancelled.reserve(task_ids.size());
  // Tasks are cancelled one after another, in the order given. The first refusal, for instance a
  // task that has already ended, stops the loop: later ids are not tried, and the caller gets that
  // error instead of the list.
  for (const auto& task_id : task_ids) {
    auto task = transition_task(task_id, kTaskCancelled, std::nullopt, std::string(kCancelledByOrchestrator));
    if (!task) return std::unexpected(std::move(task.error()));
    cancelled.push_back(std::move(*task));
  }
  return cancelled;
}

std::expected<DelegationMessage, std::string> DelegationService::send_message(const TaskMessageInput& input) const {
  if (auto checked = ensure_text_within_limit("taskId", input.task_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (input.sender_task_id) {
    if (auto checked = ensure_text_within_limit("senderTaskId", *input.sender_task_id, kIdentifierBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = ensure_json_within_limit(input.content, kMessageContentBytes, "content"); !checked)
    return std::unexpected(std::move(checked.error()));
  if (std::ranges::find(kMessageKinds, input.kind) == kMessageKinds.end())
    return std::unexpected("Unsupported delegation message kind.");
  const DelegationRepository repository{db, hub};
  auto task = load_existing_task(repository, input.task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  // Such a task waits for one of a fixed set of actions, which resolve_a2a_run_control checks.
  // Letting free text through would bypass that choice.
  if (task->status == kWaitingForApproval)
    return std::unexpected(
        "This delegation task requires an explicit approval control; free-text messages are not accepted.");
  // The message goes in before the wake-up, so a task that becomes ready already has the message
  // it was waiting for.
  auto message = repository.add_message(*task, input);
  if (!message) return std::unexpected(std::move(message.error()));
  // In other statuses the message is stored and the status stays put: a "running" task goes on
  // running, and a "blocked" one is not released by it.
  if (task->status == "waiting_for_input" || task->status == "waiting_for_event") {
    if (auto woken = wake_task(repository, *task); !woken) return std::unexpected(std::move(woken.error()));
  }
  return message;
}

std::expected<DelegationMessage, std::string> DelegationService::resolve_a2a_run_control(
    const std::string& task_id, const std::string& action) const {
  const DelegationRepository repository{db, hub};
  auto task = load_existing_task(repository, task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  if (task->status != kWaitingForApproval) return std::unexpected("This delegation task is not waiting for A2A approval.");
  // The tests must keep this order and come before the at() call below, which would throw on a
  // value that is not an object or lacks the key.
  if (!task->result || !task->result->is_object() || !task->result->contains("runControl"))
    return std::unexpected("The delegation task has no persisted A2A run-control request.");
  auto request = json::from_json_value<records::A2aRunControlRequest>(task->result->at("runControl"));
  if (!request) return std::unexpected(fmt::format("Invalid persisted A2A run-control request: {}", request.error()));
  // Only the caller's action is trimmed and lowered, and only its ASCII letters: " Approve "
  // becomes "approve". It is then compared exactly with the stored allowed actions.
  auto normalised = ascii_lower(trim_unicode_whitespace(action));
  if (std::ranges::find(request->allowed_actions, normalised) == request->allowed_actions.end())
    return std::unexpected(fmt::format("A2A action '{}' is not allowed; expected one of {}.", normalised,
                                       fmt::join(request->allowed_actions, ", ")));
  // The request is moved into the continuation here, so its allowed actions must not be read after
  // this point; the check and its error text above are their last use.
  TaskMessageInput input{
      .task_id = task->id,
      .sender_task_id = std::nullopt,
      .kind = "a2a_run_control",
      .content = records::a2a_run_control_arguments(
          records::A2aRunControlContinuation{.request = std::move(*request), .action = normalised}),
  };
  // The repository is called directly, since send_message would refuse both this kind and a task
  // that waits for approval.
  auto message = repository.add_message(*task, input);
  if (!message) return std::unexpected(std::move(message.error()));
  // The task goes from "waiting_for_approval" to "ready", from where claim_ready_task_rows can
  // pick it up again.
  if (auto woken = wake_task(repository, *task); !woken) return std::unexpected(std::move(woken.error()));
  return message;
}

// An empty optional is a success without a message, distinct from a failed read.
std::expected<std::optional<DelegationMessage>, std::string> DelegationService::pending_remote_message(
    const std::string& task_id) const {
  return read_pending_remote_message(db, task_id);
}

}  // namespace morvane::delegation
