/*
 * Pairs plain structs with json_record overloads that map their members to camelCase keys. The
 * json::Of<T> tag tells the overloads apart and lets argument-dependent lookup find them in this
 * namespace, so each must stay beside its struct. Defaults stand twice, as member initializers for
 * values built in C++ and as or_default for values read from JSON, and the two must be changed
 * together. Fields are listed in member order; since a request may also be a positional array,
 * moving or inserting one changes what existing arrays mean.
 */
#pragma once

// The eight inputs of delegation requests, as the front end's commands and
// the models' tool calls send them. They are read for shape only (object or
// positional array, extra keys ignored) with the shared record reader,
// `json::from_json_value<T>`; content is the service's business. Absent keys
// take the defaults below, which equal the task table's column defaults. A
// refused null is named "unit value", the wording these refusals carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::delegation {

// rootRunId and objective have no default in the struct or in the record; the other two ids may
// stay empty.
struct CreateDelegationPlanInput {
  std::string root_run_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> process_run_id;
  std::string objective;
};

// One task of a dispatch. Numbers are signed and only their type is settled here, so a negative
// limit is still a well-formed input that the service has to judge.
struct NewDelegationTask {
  std::optional<std::string> parent_task_id;
  std::string objective;
  std::string assigned_capability_id;
  std::string delegation_mode;
  // Must equal the or_default of contextPolicy below, or a task built in C++ would differ from the
  // same task read from JSON.
  std::string context_policy = "recent";
  // Empty means that no number was given, which differs from a given 0.
  std::optional<std::int64_t> context_turns;
  std::vector<std::string> dependencies;
  std::vector<std::string> allowed_capability_ids;
  std::vector<std::string> forbidden_capability_ids;
  std::vector<std::string> preloaded_capability_ids;
  std::vector<std::string> input_artifact_ids;
  // Optional around a JSON value, so that having no schema can be told from having one of any
  // content.
  std::optional<nlohmann::json> output_schema;
  std::vector<nlohmann::json> completion_criteria;
  std::string approval_level = "none";
  std::int64_t max_attempts = 2;
  // 1800 seconds are 30 minutes.
  std::int64_t timeout_seconds = 1800;
  std::int64_t max_model_turns = 20;
  std::int64_t max_tool_calls = 50;
  std::int64_t max_tokens = 50000;
  // The one max_ limit without a default number: empty means the caller set none.
  std::optional<std::int64_t> max_cost_micros;
};

// Tasks arrive nested, so reading this record also reads each item through the NewDelegationTask
// record.
struct DispatchDelegationTasksInput {
  std::string plan_id;
  std::vector<NewDelegationTask> tasks;
};

// Each of the three ids is optional, so an empty object is well formed too. Which id counts when
// several are given is not settled here.
struct DelegationPlanLookupInput {
  std::optional<std::string> root_run_id;
  std::optional<std::string> process_run_id;
  std::optional<std::string> conversation_id;
};

// Used for plain messages and for follow-ups alike; assign_followup replaces the kind after
// reading.
struct TaskMessageInput {
  std::string task_id;
  std::optional<std::string> sender_task_id;
  std::string kind = "instruction";
  // Free JSON without a default in the record; in a struct built in C++ it starts as null.
  nlohmann::json content;
};

struct WriteArtifactInput {
  std::string plan_id;
  std::optional<std::string> task_id;
  std::string logical_name;
  std::string media_type = "application/json";
  nlohmann::json content;
  // Set to an empty object explicitly because a default-constructed JSON value is null.
  nlohmann::json provenance = nlohmann::json::object();
};

struct ReserveResourceInput {
  std::string plan_id;
  std::string task_id;
  std::string resource_key;
  std::string mode = "write";
  // Kept as text: the time is not parsed or compared at this stage, and empty means no expiry was
  // given.
  std::optional<std::string> expires_at;
};

struct RecordDecisionInput {
  std::string plan_id;
  std::optional<std::string> task_id;
  std::string decision_type;
  std::string rationale;
  // Each item may be JSON of any form; an absent key gives an empty list.
  std::vector<nlohmann::json> evidence;
};

inline auto json_record(json::Of<CreateDelegationPlanInput>) {
  using I = CreateDelegationPlanInput;
  return json::record<I>("CreateDelegationPlanInput", json::field(&I::root_run_id, "rootRunId"),
                         json::field(&I::conversation_id, "conversationId"),
                         json::field(&I::process_run_id, "processRunId"), json::field(&I::objective, "objective"))
      .null_as_unit();
}

// The bare or_default() on the lists gives empty ones, while the scalars repeat their numbers and
// texts. A new member needs its initializer above and its field here, at the matching position.
inline auto json_record(json::Of<NewDelegationTask>) {
  using T = NewDelegationTask;
  return json::record<T>(
      "NewDelegationTask", json::field(&T::parent_task_id, "parentTaskId"), json::field(&T::objective, "objective"),
      json::field(&T::assigned_capability_id, "assignedCapabilityId"),
      json::field(&T::delegation_mode, "delegationMode"),
      json::field(&T::context_policy, "contextPolicy").or_default("recent"),
      json::field(&T::context_turns, "contextTurns"), json::field(&T::dependencies, "dependencies").or_default(),
      json::field(&T::allowed_capability_ids, "allowedCapabilityIds").or_default(),
      json::field(&T::forbidden_capability_ids, "forbiddenCapabilityIds").or_default(),
      json::field(&T::preloaded_capability_ids, "preloadedCapabilityIds").or_default(),
      json::field(&T::input_artifact_ids, "inputArtifactIds").or_default(),
      json::field(&T::output_schema, "outputSchema"),
      json::field(&T::completion_criteria, "completionCriteria").or_default(),
      json::field(&T::approval_level, "approvalLevel").or_default("none"),
      json::field(&T::max_attempts, "maxAttempts").or_default(2),
      json::field(&T::timeout_seconds, "timeoutSeconds").or_default(1800),
      json::field(&T::max_model_turns, "maxModelTurns").or_default(20),
      json::field(&T::max_tool_calls, "maxToolCalls").or_default(50),
      json::field(&T::max_tokens, "maxTokens").or_default(50000),
      json::field(&T::max_cost_micros, "maxCostMicros"))
      .null_as_unit();
}

// Only tasks has a default; planId has none.
inline auto json_record(json::Of<DispatchDelegationTasksInput>) {
  using I = DispatchDelegationTasksInput;
  return json::record<I>("DispatchDelegationTasksInput", json::field(&I::plan_id, "planId"),
                         json::field(&I::tasks, "tasks").or_default())
      .null_as_unit();
}

inline auto json_record(json::Of<DelegationPlanLookupInput>) {
  using I = DelegationPlanLookupInput;
  return json::record<I>("DelegationPlanLookupInput", json::field(&I::root_run_id, "rootRunId"),
                         json::field(&I::process_run_id, "processRunId"),
                         json::field(&I::conversation_id, "conversationId"))
      .null_as_unit();
}

// Only kind has a default; content has none, unlike the provenance of an artifact.
inline auto json_record(json::Of<TaskMessageInput>) {
  using I = TaskMessageInput;
  return json::record<I>("TaskMessageInput", json::field(&I::task_id, "taskId"),
                         json::field(&I::sender_task_id, "senderTaskId"),
                         json::field(&I::kind, "kind").or_default("instruction"), json::field(&I::content, "content"))
      .null_as_unit();
}

// The default of provenance is an object, matching the member initializer, so code that reads it
// finds an object and not null when the key was left out.
inline auto json_record(json::Of<WriteArtifactInput>) {
  using I = WriteArtifactInput;
  return json::record<I>("WriteArtifactInput", json::field(&I::plan_id, "planId"), json::field(&I::task_id, "taskId"),
                         json::field(&I::logical_name, "logicalName"),
                         json::field(&I::media_type, "mediaType").or_default("application/json"),
                         json::field(&I::content, "content"),
                         json::field(&I::provenance, "provenance").or_default(nlohmann::json::object()))
      .null_as_unit();
}

inline auto json_record(json::Of<ReserveResourceInput>) {
  using I = ReserveResourceInput;
  return json::record<I>("ReserveResourceInput", json::field(&I::plan_id, "planId"), json::field(&I::task_id, "taskId"),
                         json::field(&I::resource_key, "resourceKey"), json::field(&I::mode, "mode").or_default("write"),
                         json::field(&I::expires_at, "expiresAt"))
      .null_as_unit();
}

// The rationale has no default, whereas evidence may be left out.
inline auto json_record(json::Of<RecordDecisionInput>) {
  using I = RecordDecisionInput;
  return json::record<I>("RecordDecisionInput", json::field(&I::plan_id, "planId"), json::field(&I::task_id, "taskId"),
                         json::field(&I::decision_type, "decisionType"), json::field(&I::rationale, "rationale"),
                         json::field(&I::evidence, "evidence").or_default())
      .null_as_unit();
}

}  // namespace morvane::delegation
