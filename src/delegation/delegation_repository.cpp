/*
 * Runs the changes to delegation data as storage writes and notifies the event hub after each
 * success. A method first prepares what its write needs, such as an id, the current time or the
 * content as text, and returns the error before touching the database if that fails. db_write then
 * runs a lambda that calls the matching row function on the transaction. The lambdas hold copies
 * or moved values, never references to the caller's arguments. The two lookups go through db_read
 * and publish nothing.
 */
#include "delegation/delegation_repository.hpp"

#include <utility>

#include "db/db_facade.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/delegation_storage.hpp"
#include "delegation/task_recovery.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::delegation {

// Builds a fresh vector on each call, because transition_task takes its starting statuses by value
// and moves them into the change.
std::vector<std::string> active_task_statuses() {
  return std::vector<std::string>(kActiveTaskStatuses.begin(), kActiveTaskStatuses.end());
}

std::expected<DelegationPlan, std::string> DelegationRepository::create_plan(
    const CreateDelegationPlanInput& input) const {
  std::string id = new_prefixed_id("delegation-plan");
  auto now = utc_timestamp_now();
  // Without a current time there is no creation stamp, so the method ends here with nothing
  // written.
  if (!now) return std::unexpected(std::move(now.error()));
  // The id is copied into the row, not moved, because db_write below still needs it as its own
  // argument.
  NewPlanRow row{id, input.root_run_id, input.objective, std::move(*now), input.conversation_id, input.process_run_id};
  auto plan = db::db_write(db, kOpCreatePlan, id, [row = std::move(row)](db::Transaction& tx) {
    return create_plan_row(tx, row);
  });
  if (plan) hub.publish_app_event(kDelegationChanged, plan->id);
  return plan;
}

std::expected<std::vector<DelegationTask>, std::string> DelegationRepository::dispatch_tasks(
    const DelegationPlan& plan, const std::vector<NewDelegationTask>& tasks) const {
  // The lambda takes copies of the plan and the tasks. Plan data the caller loaded earlier is
  // passed on as it was then, not reloaded here.
  auto created = db::db_write(db, kOpDispatchTasks, plan.id, [plan, tasks](db::Transaction& tx) {
    return dispatch_task_rows(tx, plan, tasks);
  });
  // Success is tested first because the list may only be looked at when there is one. An empty
  // list means nothing changed, so no notice goes out.
  if (created && !created->empty()) hub.publish_app_event(kDelegationChanged, plan.id);
  return created;
}

std::expected<std::vector<DelegationTask>, std::string> DelegationRepository::claim_ready_tasks(
    const std::string& plan_id, std::int64_t limit) const {
  // The limit is handed on as given; bringing it into range is left to claim_ready_task_rows.
  auto claimed = db::db_write(db, kOpClaimReadyTasks, plan_id, [plan_id, limit](db::Transaction& tx) {
    return claim_ready_task_rows(tx, plan_id, limit);
  });
  // Finding no ready task is a normal outcome and not an error, so a caller that asks repeatedly
  // causes no notices while nothing is ready.
  if (claimed && !claimed->empty()) hub.publish_app_event(kDelegationChanged, plan_id);
  return claimed;
}

std::expected<std::optional<DelegationTask>, std::string> DelegationRepository::load_task(
    const std::string& task_id) const {
  return db::db_read(db, kOpLoadTask, task_id, [task_id](db::Transaction& tx) { return query_task(tx, task_id); });
}

std::expected<std::optional<DelegationPlan>, std::string> DelegationRepository::find_latest_plan(
    const std::optional<std::string>& root_run_id, const std::optional<std::string>& process_run_id,
    const std::optional<std::string>& conversation_id) const {
  // Picks the one id that db_read is given: the root run first, then the process run, then the
  // conversation. With process run "p1" and conversation "c1" but no root run it is "p1". This
  // does not narrow the search, since the query below receives all three identifiers.
  std::string correlation = root_run_id      ? *root_run_id
                            : process_run_id ? *process_run_id
                            : conversation_id ? *conversation_id
                                              : "latest";
  return db::db_read(db, kOpFindLatestPlan, std::move(correlation),
                     [root_run_id, process_run_id, conversation_id](db::Transaction& tx) {
                       return query_latest_plan(tx, root_run_id, process_run_id, conversation_id);
                     });
}

std::expected<DelegationTask, std::string> DelegationRepository::retry_task(const std::string& task_id) const {
  auto task = db::db_write(db, kOpRetryTask, task_id, [task_id](db::Transaction& tx) { return retry_task_row(tx, task_id); });
  // The caller supplies only a task id, so the plan id for the notice is taken from the task that
  // the write returned.
  if (task) hub.publish_app_event(kDelegationChanged, task->plan_id);
  return task;
}

std::expected<DelegationTask, std::string> DelegationRepository::transition_task(
    const std::string& task_id, const std::string& status, const std::optional<nlohmann::json>& result,
    const std::optional<std::string>& error_message, std::vector<std::string> from_statuses) const {
  // The permitted starting statuses travel into the transaction, so they are compared with the
  // status stored at that moment and not with one the caller read earlier.
  TaskTransition change{status, result, error_message, std::move(from_statuses)};
  auto task = db::db_write(db, kOpTransitionTask, task_id, [task_id, change = std::move(change)](db::Transaction& tx) {
    return transition_task_row(tx, task_id, change);
  });
  if (task) hub.publish_app_event(kDelegationChanged, task->plan_id);
  return task;
}

std::expected<DelegationMessage, std::string> DelegationRepository::add_message(const DelegationTask& task,
                                                                                const TaskMessageInput& input) const {
  std::string id = new_prefixed_id("delegation-message");
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The content is turned into text before the write starts, so content that cannot be converted
  // is refused without opening a transaction.
  auto content_text = json_value_to_text(input.content);
  if (!content_text) return std::unexpected(std::move(content_text.error()));
  DelegationMessage message{std::move(id), task.plan_id,    task.id, input.sender_task_id,
                            input.kind,    input.content, std::move(*now)};
  // The message is copied into the lambda because the method returns it afterwards; the text is
  // needed only by the write and is moved.
  auto added = db::db_write(db, kOpAddMessage, task.plan_id,
                            [message, content_text = std::move(*content_text)](db::Transaction& tx) {
                              return add_message_row(tx, message, content_text);
                            });
  if (!added) return std::unexpected(std::move(added.error()));
  hub.publish_app_event(kDelegationChanged, message.plan_id);
  return message;
}

std::expected<DelegationArtifact, std::string> DelegationRepository::write_artifact(
    const WriteArtifactInput& input) const {
  std::string id = new_prefixed_id("delegation-artifact");
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The 0 stands in for the version. The caller receives the record returned by the write, not
  // this one.
  DelegationArtifact artifact{std::move(id), input.plan_id,    input.task_id,    input.logical_name, 0,
                              input.media_type, input.content, input.provenance, std::move(*now)};
  // The artifact can be moved away here, unlike the message in add_message, because it is not used
  // again; the notice below takes the plan id from the input.
  auto stored = db::db_write(db, kOpWriteArtifact, input.plan_id, [artifact = std::move(artifact)](db::Transaction& tx) {
    return write_artifact_row(tx, artifact);
  });
  if (stored) hub.publish_app_event(kDelegationChanged, input.plan_id);
  return stored;
}

std::expected<std::string, std::string> DelegationRepository::record_decision(const RecordDecisionInput& input) const {
  std::string id = new_prefixed_id("delegation-decision");
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The id is copied into the row since it is also the method's return value.
  DecisionRow decision{id,          input.plan_id, input.task_id, input.decision_type, input.rationale,
                       input.evidence, std::move(*now)};
  auto recorded = db::db_write(db, kOpRecordDecision, input.plan_id,
                               [decision = std::move(decision)](db::Transaction& tx) {
                                 return record_decision_row(tx, decision);
                               });
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  hub.publish_app_event(kDelegationChanged, input.plan_id);
  return id;
}

std::expected<ResourceReservation, std::string> DelegationRepository::reserve_resource(
    const ReserveResourceInput& input) const {
  std::string id = new_prefixed_id("delegation-reservation");
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // A new reservation starts as "active" with no release time. The values are matched to members
  // by position, so their order must follow the struct.
  ResourceReservation reservation{std::move(id), input.plan_id,    input.task_id,   input.resource_key, input.mode,
                                  "active",      input.expires_at, std::move(*now), std::nullopt};
  // The row function reports only success or refusal, so the lambda works on a copy and the record
  // built above is what the caller gets back.
  auto reserved = db::db_write(db, kOpReserveResource, input.plan_id,
                               [reservation](db::Transaction& tx) { return reserve_resource_row(tx, reservation); });
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  hub.publish_app_event(kDelegationChanged, reservation.plan_id);
  return reservation;
}

std::expected<void, std::string> DelegationRepository::release_resource(const std::string& reservation_id) const {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // A release names only the reservation, so the write has to return the released row's plan id
  // for the notice.
  auto released = db::db_write(db, kOpReleaseResource, reservation_id,
                               [reservation_id, now = std::move(*now)](db::Transaction& tx) {
                                 return release_resource_row(tx, reservation_id, now);
                               });
  if (!released) return std::unexpected(std::move(released.error()));
  hub.publish_app_event(kDelegationChanged, std::move(released->plan_id));
  return {};
}

std::expected<void, std::string> DelegationRepository::record_remote_progress(
    const std::string& task_id, const std::optional<std::string>& remote_task_id,
    const std::optional<std::string>& remote_context_id, const std::string& remote_state) const {
  // The write yields the plan id, which the caller does not supply. Note that the row function
  // takes the remote state before the two remote ids, while this method takes it last.
  auto plan_id = db::db_write(db, kOpRecordRemoteProgress, task_id,
                              [task_id, remote_state, remote_task_id, remote_context_id](db::Transaction& tx) {
                                return record_remote_progress_row(tx, task_id, remote_state, remote_task_id,
                                                                  remote_context_id);
                              });
  if (!plan_id) return std::unexpected(std::move(plan_id.error()));
  hub.publish_app_event(kDelegationChanged, std::move(*plan_id));
  return {};
}

std::expected<std::size_t, std::string> DelegationRepository::recover_interrupted_tasks() const {
  // The namespace qualifier is required: inside the class the bare name finds this method, which
  // takes no arguments. The hub is passed along because the notices are sent from there.
  return delegation::recover_interrupted_tasks(db, hub);
}

}  // namespace morvane::delegation
