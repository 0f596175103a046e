/*
 * Holds the plain structs that the delegation reads and changes return, and for each of them a
 * json_record overload that pairs its members with JSON keys. The json::Of tag in the parameter
 * picks the overload, and since the record types live in this namespace, argument-dependent lookup
 * can find it from outside. Tasks, events and snapshots are templates, so one field list serves
 * both the parsed form and the form that keeps stored text. Struct and field list are maintained
 * by hand: a new member stays out of the JSON until it is listed too.
 */
#pragma once

// The delegation records that leave storage: plans, tasks, events,
// messages, artifact versions, reservations and the snapshot of a plan.
// Fields are in the order their JSON text form writes them; absent optional
// values are written as null. Nothing reads them back from JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::delegation {

// One delegation effort started from a root run. The conversation and process run are optional
// links, and find_latest_plan can look a plan up by either of them or by the root run.
struct DelegationPlan {
  std::string id;
  std::string root_run_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> process_run_id;
  std::string objective;
  std::string status;
  // create_plan sends no limits along with the new row, so the limits of a fresh plan come from
  // the storage side. The zeros only keep an unfilled struct from holding indeterminate numbers.
  std::int64_t max_active_tasks = 0;
  std::int64_t max_depth = 0;
  std::int64_t max_direct_children = 0;
  std::string created_at;
  std::string updated_at;
};

// What a task's JSON columns are read as: their values, or, for tasks that
// are only written out, their stored text (see stored_reads.hpp).
struct TaskValueColumns {
  using StringList = std::vector<std::string>;
  using ValueList = std::vector<nlohmann::json>;
  using OptionalValue = std::optional<nlohmann::json>;
};

// Columns chooses the types of the members that are stored as JSON: the four id lists, the output
// schema, the completion criteria and the result. A new Columns type must therefore supply
// StringList, ValueList and OptionalValue. The remaining members have the same type in each form,
// so code that needs only ids or statuses can be written once as a template.
template <class Columns>
struct BasicDelegationTask {
  std::string id;
  std::string plan_id;
  std::optional<std::string> parent_task_id;
  std::int64_t depth = 0;
  std::string objective;
  std::string assigned_capability_id;
  std::string delegation_mode;
  std::string context_policy;
  // Optional so that no value and zero stay distinct: the first is written as null, the second as
  // 0.
  std::optional<std::int64_t> context_turns;
  typename Columns::StringList allowed_capability_ids;
  typename Columns::StringList forbidden_capability_ids;
  typename Columns::StringList preloaded_capability_ids;
  typename Columns::StringList input_artifact_ids;
  typename Columns::OptionalValue output_schema;
  typename Columns::ValueList completion_criteria;
  std::string approval_level;
  std::string status;
  // Belongs together with max_attempts: a retry is granted only while attempts are left.
  std::int64_t attempt_count = 0;
  std::int64_t max_attempts = 0;
  std::int64_t timeout_seconds = 0;
  std::int64_t max_model_turns = 0;
  std::int64_t max_tool_calls = 0;
  std::int64_t max_tokens = 0;
  // Unlike the other budgets above it, this one may be absent, which is not the same as a budget
  // of 0.
  std::optional<std::int64_t> max_cost_micros;
  // This id and the context id below are passed to record_remote_progress as separate optionals,
  // so code must not assume that one being set implies the other.
  std::optional<std::string> remote_task_id;
  std::optional<std::string> remote_context_id;
  // In the parsed form an absent result and a stored JSON null both come out as null in the
  // output, so a reader of the JSON cannot tell them apart.
  typename Columns::OptionalValue result;
  std::optional<std::string> error_message;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::string created_at;
  std::string updated_at;
};

using DelegationTask = BasicDelegationTask<TaskValueColumns>;

// `Payload` is the payload's value, or, for pages that are only written out,
// its stored text (see stored_reads.hpp).
template <class Payload>
struct BasicDelegationEvent {
  // A plan may own, say, 4, 7 and 9 while other plans own the numbers between. Gaps are therefore
  // no sign of lost events, and paging has to continue from the last sequence seen, not from a
  // count of events.
  std::int64_t sequence = 0;  // one counter for the whole log, not per plan
  std::string id;
  std::string plan_id;
  std::optional<std::string> task_id;  // none for a plan-level event
  std::string event_type;
  Payload payload;
  std::string created_at;
};

using DelegationEvent = BasicDelegationEvent<nlohmann::json>;

// add_message fills this struct by position, and write_artifact and reserve_resource do the same
// with theirs. Many neighbouring members are strings, so swapping two of them still compiles but
// puts values in the wrong place.
struct DelegationMessage {
  std::string id;
  std::string plan_id;
  std::string task_id;  // the task it is addressed to
  std::optional<std::string> sender_task_id;
  std::string kind;
  nlohmann::json content;
  std::string created_at;
};

// A new version is a record of its own with a new id, so holding an id means holding one fixed
// version, not the newest one.
struct DelegationArtifact {
  std::string id;  // one per version
  std::string plan_id;
  std::optional<std::string> task_id;
  std::string logical_name;
  // write_artifact passes 0 into storage and returns the record that storage gives back, so the 0
  // is a placeholder and not a version to rely on.
  std::int64_t version = 0;
  std::string media_type;
  nlohmann::json content;
  nlohmann::json provenance;
  std::string created_at;
};

// A claim by one task on a resource key. reserve_resource creates it with status "active" and no
// release time, while the mode and the optional expiry are taken from the caller's input.
struct ResourceReservation {
  std::string id;
  std::string plan_id;
  std::string task_id;
  std::string resource_key;
  std::string mode;
  std::string status;
  std::optional<std::string> expires_at;
  std::string created_at;
  std::optional<std::string> released_at;
};

// Filled by read_plan_snapshot, which reads the plan first, then the tasks, then the sequence, and
// gives up at the first error. The members come from separate transactions, so code must not treat
// them as one consistent view.
template <class Task>
struct BasicDelegationPlanSnapshot {
  DelegationPlan plan;
  std::vector<Task> tasks;  // oldest first, then by id
  std::int64_t latest_event_sequence = 0;
};

using DelegationPlanSnapshot = BasicDelegationPlanSnapshot<DelegationTask>;

// The unnamed tag only selects this overload; the result describes members by pointer and holds no
// plan data. inline lets several source files include the definition, and the deduced return type
// means that callers must see the body before they use it.
inline auto json_record(json::Of<DelegationPlan>) {
  using P = DelegationPlan;
  // Keys are spelled out separately from the member names, so renaming a member leaves the output
  // alone, while editing a key changes what readers of the JSON receive.
  return json::record<P>("DelegationPlan", json::field(&P::id, "id"), json::field(&P::root_run_id, "rootRunId"),
                         json::field(&P::conversation_id, "conversationId"),
                         json::field(&P::process_run_id, "processRunId"), json::field(&P::objective, "objective"),
                         json::field(&P::status, "status"), json::field(&P::max_active_tasks, "maxActiveTasks"),
                         json::field(&P::max_depth, "maxDepth"),
                         json::field(&P::max_direct_children, "maxDirectChildren"),
                         json::field(&P::created_at, "createdAt"), json::field(&P::updated_at, "updatedAt"));
}

// Columns is deduced from the tag, so parsed tasks and tasks kept as text share the same keys in
// the same order. The codec has to be able to write whichever types Columns supplies.
template <class Columns>
auto json_record(json::Of<BasicDelegationTask<Columns>>) {
  using T = BasicDelegationTask<Columns>;
  return json::record<T>(
      "DelegationTask", json::field(&T::id, "id"), json::field(&T::plan_id, "planId"),
      json::field(&T::parent_task_id, "parentTaskId"), json::field(&T::depth, "depth"),
      json::field(&T::objective, "objective"), json::field(&T::assigned_capability_id, "assignedCapabilityId"),
      json::field(&T::delegation_mode, "delegationMode"), json::field(&T::context_policy, "contextPolicy"),
      json::field(&T::context_turns, "contextTurns"),
      json::field(&T::allowed_capability_ids, "allowedCapabilityIds"),
      json::field(&T::forbidden_capability_ids, "forbiddenCapabilityIds"),
      json::field(&T::preloaded_capability_ids, "preloadedCapabilityIds"),
      json::field(&T::input_artifact_ids, "inputArtifactIds"), json::field(&T::output_schema, "outputSchema"),
      json::field(&T::completion_criteria, "completionCriteria"), json::field(&T::approval_level, "approvalLevel"),
      json::field(&T::status, "status"), json::field(&T::attempt_count, "attemptCount"),
      json::field(&T::max_attempts, "maxAttempts"), json::field(&T::timeout_seconds, "timeoutSeconds"),
      json::field(&T::max_model_turns, "maxModelTurns"), json::field(&T::max_tool_calls, "maxToolCalls"),
      json::field(&T::max_tokens, "maxTokens"), json::field(&T::max_cost_micros, "maxCostMicros"),
      json::field(&T::remote_task_id, "remoteTaskId"), json::field(&T::remote_context_id, "remoteContextId"),
      json::field(&T::result, "result"), json::field(&T::error_message, "errorMessage"),
      json::field(&T::started_at, "startedAt"), json::field(&T::finished_at, "finishedAt"),
      json::field(&T::created_at, "createdAt"), json::field(&T::updated_at, "updatedAt"));
}

// Both payload forms are described under the one name "DelegationEvent"; only the type of the
// payload member differs.
template <class Payload>
auto json_record(json::Of<BasicDelegationEvent<Payload>>) {
  using E = BasicDelegationEvent<Payload>;
  return json::record<E>("DelegationEvent", json::field(&E::sequence, "sequence"), json::field(&E::id, "id"),
                         json::field(&E::plan_id, "planId"), json::field(&E::task_id, "taskId"),
                         json::field(&E::event_type, "eventType"), json::field(&E::payload, "payload"),
                         json::field(&E::created_at, "createdAt"));
}

inline auto json_record(json::Of<DelegationMessage>) {
  using M = DelegationMessage;
  return json::record<M>("DelegationMessage", json::field(&M::id, "id"), json::field(&M::plan_id, "planId"),
                         json::field(&M::task_id, "taskId"), json::field(&M::sender_task_id, "senderTaskId"),
                         json::field(&M::kind, "kind"), json::field(&M::content, "content"),
                         json::field(&M::created_at, "createdAt"));
}

inline auto json_record(json::Of<DelegationArtifact>) {
  using A = DelegationArtifact;
  return json::record<A>("DelegationArtifact", json::field(&A::id, "id"), json::field(&A::plan_id, "planId"),
                         json::field(&A::task_id, "taskId"), json::field(&A::logical_name, "logicalName"),
                         json::field(&A::version, "version"), json::field(&A::media_type, "mediaType"),
                         json::field(&A::content, "content"), json::field(&A::provenance, "provenance"),
                         json::field(&A::created_at, "createdAt"));
}

// The expiry and the release time are null for a reservation without an expiry and for one not yet
// released.
inline auto json_record(json::Of<ResourceReservation>) {
  using R = ResourceReservation;
  return json::record<R>("ResourceReservation", json::field(&R::id, "id"), json::field(&R::plan_id, "planId"),
                         json::field(&R::task_id, "taskId"), json::field(&R::resource_key, "resourceKey"),
                         json::field(&R::mode, "mode"), json::field(&R::status, "status"),
                         json::field(&R::expires_at, "expiresAt"), json::field(&R::created_at, "createdAt"),
                         json::field(&R::released_at, "releasedAt"));
}

// Writing a snapshot also needs a description for DelegationPlan and for whatever Task is, since
// both are nested inside it.
template <class Task>
auto json_record(json::Of<BasicDelegationPlanSnapshot<Task>>) {
  using S = BasicDelegationPlanSnapshot<Task>;
  return json::record<S>("DelegationPlanSnapshot", json::field(&S::plan, "plan"), json::field(&S::tasks, "tasks"),
                         json::field(&S::latest_event_sequence, "latestEventSequence"));
}

// The snapshot as a JSON value (object keys sorted), the form tool results carry.
nlohmann::json plan_snapshot_to_json(const DelegationPlanSnapshot& snapshot);

}  // namespace morvane::delegation
