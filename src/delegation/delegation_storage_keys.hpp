/*
 * Keeps in one place the strings that the delegation code has to spell alike wherever it stores,
 * compares or reports something. The scope check in delegation_tool.cpp pairs an op key with a
 * refusal text for the kinds of record a call may name: the key goes to the database read, the
 * text to the caller when the record is absent or outside the run's plans. Texts with `{}` are fmt
 * templates, filled in by whoever refuses. The header holds constants and one declaration, no
 * state, so no call order applies.
 */
#pragma once

// The op keys of the twenty delegation storage operations, the name of the
// change notice, the task statuses and the texts the operations refuse with.

#include <array>
#include <string_view>

namespace morvane::delegation {

// Reads.
inline constexpr const char* kOpLoadPlan = "delegation.plan.load";
inline constexpr const char* kOpFindLatestPlan = "delegation.plan.find_latest";
inline constexpr const char* kOpLoadTask = "delegation.task.load";
inline constexpr const char* kOpListTasks = "delegation.task.list";
inline constexpr const char* kOpEventPage = "delegation.event.page";
inline constexpr const char* kOpLatestEventSequence = "delegation.event.latest_sequence";
inline constexpr const char* kOpPendingRemoteMessage = "delegation.message.pending_remote";
inline constexpr const char* kOpLoadArtifact = "delegation.artifact.load";
// Writes.
inline constexpr const char* kOpCreatePlan = "delegation.plan.create";
inline constexpr const char* kOpDispatchTasks = "delegation.task.dispatch";
inline constexpr const char* kOpClaimReadyTasks = "delegation.task.claim_ready";
inline constexpr const char* kOpTransitionTask = "delegation.task.transition";
inline constexpr const char* kOpRetryTask = "delegation.task.retry";
inline constexpr const char* kOpRecordRemoteProgress = "delegation.task.remote_progress";
inline constexpr const char* kOpRecoverInterruptedTasks = "delegation.task.recover_interrupted";
inline constexpr const char* kOpAddMessage = "delegation.message.add";
inline constexpr const char* kOpWriteArtifact = "delegation.artifact.write";
inline constexpr const char* kOpRecordDecision = "delegation.decision.record";
inline constexpr const char* kOpReserveResource = "delegation.resource.reserve";
inline constexpr const char* kOpReleaseResource = "delegation.resource.release";

// Published with the plan id after every committed change.
inline constexpr const char* kDelegationChanged = "delegation.changed";

// The seven statuses counted against a plan's limit; the four others end a task.
inline constexpr std::array<std::string_view, 7> kActiveTaskStatuses = {
    "ready", "running", "waiting_for_input", "waiting_for_approval", "waiting_for_resource", "waiting_for_event",
    "blocked"};
// The statuses that end a task, less "completed": a finished task is not retried. Keep this list
// in step with the wording of kNotRetryable, which spells the same three out.
inline constexpr std::array<std::string_view, 3> kRetryableTaskStatuses = {"failed", "cancelled", "timed_out"};
inline constexpr const char* kTaskCancelled = "cancelled";
inline constexpr const char* kTaskCompleted = "completed";

bool is_terminal_task_status(std::string_view status);

// Placeholders are filled by position, so their number and order are part of each text's contract.
// Where a text is picked at run time and goes through fmt::runtime, the compiler can't check it,
// and a placeholder without an argument throws when the refusal is built.
inline constexpr const char* kPlanDoesNotExist = "Delegation plan '{}' does not exist.";
inline constexpr const char* kTaskDoesNotExist = "Delegation task '{}' does not exist.";
inline constexpr const char* kTooManyActiveTasks = "Delegation plan allows at most {} active tasks.";
inline constexpr const char* kTooManyRootChildren = "The root agent may dispatch at most {} direct children.";
inline constexpr const char* kParentDoesNotExist = "Parent task '{}' does not exist.";
inline constexpr const char* kParentInOtherPlan = "Parent task belongs to another delegation plan.";
inline constexpr const char* kTooManyChildren = "Task '{}' may have at most {} direct children.";
// The task's depth comes first and the limit second: 3 and 2 give "Delegation depth 3 exceeds the
// plan limit of 2."
inline constexpr const char* kDepthExceeded = "Delegation depth {} exceeds the plan limit of {}.";
inline constexpr const char* kDependencyDoesNotExist = "Dependency task '{}' does not exist.";
inline constexpr const char* kDependencyInOtherPlan = "Dependencies must belong to the same delegation plan.";
inline constexpr const char* kCreatedTaskMissing = "Created task could not be loaded.";
inline constexpr const char* kUpdatedTaskMissing = "Updated task could not be loaded.";
inline constexpr const char* kRetriedTaskMissing = "Retried task could not be loaded.";
inline constexpr const char* kInvalidTransition = "Invalid delegation task transition from '{}' to '{}'.";
inline constexpr const char* kNotRetryable = "Only failed, cancelled, or timed-out tasks may be retried.";
inline constexpr const char* kRetriesExhausted = "Delegation task has exhausted its retry limit.";
inline constexpr const char* kResourceReserved = "Resource '{}' is already reserved.";
// Also the answer for a reservation that exists but belongs to a plan outside the run's scope.
inline constexpr const char* kNoActiveReservation = "Active reservation '{}' does not exist.";

}  // namespace morvane::delegation
