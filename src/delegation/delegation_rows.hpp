#pragma once

// Delegation rows read back as records, inside a storage operation's
// transaction. A column of the wrong type fails its row; stored JSON that
// does not parse reads as null or an empty list, never as a failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "delegation/delegation_records.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}  // namespace morvane::db

namespace morvane::delegation {

inline constexpr const char* kPlanSelect =
    "SELECT id,root_run_id,conversation_id,process_run_id,objective,status,max_active_tasks,max_depth,"
    "max_direct_children,created_at,updated_at FROM delegation_plans";
inline constexpr const char* kTaskSelect =
    "SELECT id,plan_id,parent_task_id,depth,objective,assigned_capability_id,delegation_mode,context_policy,"
    "context_turns,allowed_capability_ids_json,forbidden_capability_ids_json,preloaded_capability_ids_json,"
    "input_artifact_ids_json,output_schema_json,completion_criteria_json,approval_level,status,attempt_count,"
    "max_attempts,timeout_seconds,max_model_turns,max_tool_calls,max_tokens,max_cost_micros,remote_task_id,"
    "remote_context_id,result_json,error_message,started_at,finished_at,created_at,updated_at FROM delegation_tasks";
inline constexpr const char* kEventSelect =
    "SELECT sequence,id,plan_id,task_id,event_type,payload_json,created_at FROM delegation_events";
inline constexpr const char* kArtifactSelect =
    "SELECT id,plan_id,task_id,logical_name,version,media_type,content_json,provenance_json,created_at "
    "FROM delegation_artifacts";
inline constexpr const char* kMessageSelect =
    "SELECT id,plan_id,task_id,sender_task_id,kind,content_json,created_at FROM delegation_messages";

// Compact JSON text as the delegation columns store it (object keys in
// ascending order); a text that is not UTF-8 is refused with the writer's
// message rather than stored unreadable.
std::expected<std::string, std::string> json_value_to_text(const nlohmann::json& value);
std::expected<std::string, std::string> value_list_to_json(const std::vector<nlohmann::json>& values);
std::expected<std::string, std::string> string_list_to_json(const std::vector<std::string>& values);

// One JSON value with only white space around it; anything else is null.
nlohmann::json parse_json_column(std::string text);
// An array of strings only; anything else is an empty list.
std::vector<std::string> parse_string_list_column(std::string text);
// An array; anything else is an empty list.
std::vector<nlohmann::json> parse_value_list_column(std::string text);
// A JSON string with Unicode white space trimmed off; none when the value is
// absent, not a string, or empty after trimming.
std::optional<std::string> trimmed_json_text(const nlohmann::json* value);

std::expected<DelegationPlan, std::string> delegation_plan_from_row(const db::Statement& row);
std::expected<DelegationTask, std::string> delegation_task_from_row(const db::Statement& row);
std::expected<DelegationEvent, std::string> delegation_event_from_row(const db::Statement& row);
std::expected<DelegationArtifact, std::string> delegation_artifact_from_row(const db::Statement& row);
std::expected<DelegationMessage, std::string> delegation_message_from_row(const db::Statement& row);

std::expected<std::optional<DelegationPlan>, std::string> query_plan(db::Transaction& tx, const std::string& plan_id);
std::expected<std::optional<DelegationTask>, std::string> query_task(db::Transaction& tx, const std::string& task_id);
// Oldest first, then by id; the first row that cannot be read fails the list.
std::expected<std::vector<DelegationTask>, std::string> query_plan_tasks(db::Transaction& tx,
                                                                         const std::string& plan_id);
// 0 when the plan has no event.
std::expected<std::int64_t, std::string> query_latest_event_sequence(db::Transaction& tx, const std::string& plan_id);
// At most `limit` of the plan's events after `after_sequence`, in sequence order.
std::expected<std::vector<DelegationEvent>, std::string> query_event_page(db::Transaction& tx,
                                                                          const std::string& plan_id,
                                                                          std::int64_t after_sequence,
                                                                          std::int64_t limit);

}  // namespace morvane::delegation
