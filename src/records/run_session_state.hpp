#pragma once

// The state of one orchestrator run that survives loop iterations and
// interruptions, stored as compact JSON in `state_json` of `execution_runs`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/active_task.hpp"
#include "records/message_attachment_draft.hpp"
#include "records/queued_tool_call.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/enums.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

using json::RunMode;

struct RunSessionState {
  std::uint64_t loop_iteration = 0;
  std::uint64_t model_turns = 0;
  std::uint64_t context_preparation_calls = 0;
  std::uint64_t corrective_turns = 0;
  std::uint64_t tool_calls_used = 0;
  std::uint64_t total_tokens_used = 0;
  std::optional<model::ModelEndpointSnapshot> model_endpoint_snapshot;
  std::optional<RunMode> run_mode;
  std::vector<QueuedToolCall> pending_tool_calls;
  bool pending_tool_calls_require_approval = false;
  bool pending_tool_calls_approved = false;
  // An approval payload kept as a value; its readers parse it when needed.
  std::optional<nlohmann::json> pending_approval_payload;
  std::optional<std::string> pending_approval_capability_name;
  std::optional<std::string> last_model_response_id;
  std::optional<std::string> last_tool_id;
  std::optional<nlohmann::json> last_tool_arguments;
  std::optional<std::string> pending_approval_summary;
  std::optional<std::string> plan_markdown;
  std::optional<ActiveTask> active_task;
  std::vector<std::string> loaded_chat_tool_ids;
  std::vector<file_access::TemporaryFileAccessGrant> temporary_file_access_grants;
  std::vector<QueuedToolCall> node_access_suspended_calls;
  std::vector<MessageAttachmentDraft> pending_workspace_attachments;
  std::optional<std::string> final_answer;
  std::optional<std::string> last_transition_note;

  // JSON values compare type-strictly; a JSON null equals an absent value.
  friend bool operator==(const RunSessionState& a, const RunSessionState& b);
};

// Only the first two counters are required. In the positional form the
// fields without a default (run mode, the optional texts and JSON values)
// still need their element.
inline auto json_record(json::Of<RunSessionState>) {
  using R = RunSessionState;
  return json::record<R>(
      "RunSessionState", json::field(&R::loop_iteration, "loopIteration"),
      json::field(&R::model_turns, "modelTurns"),
      json::field(&R::context_preparation_calls, "contextPreparationCalls").or_default(),
      json::field(&R::corrective_turns, "correctiveTurns").or_default(),
      json::field(&R::tool_calls_used, "toolCallsUsed").or_default(),
      json::field(&R::total_tokens_used, "totalTokensUsed").or_default(),
      json::field(&R::model_endpoint_snapshot, "modelEndpointSnapshot").or_default(),
      json::field(&R::run_mode, "runMode"), json::field(&R::pending_tool_calls, "pendingToolCalls").or_default(),
      json::field(&R::pending_tool_calls_require_approval, "pendingToolCallsRequireApproval").or_default(false),
      json::field(&R::pending_tool_calls_approved, "pendingToolCallsApproved").or_default(false),
      json::field(&R::pending_approval_payload, "pendingApprovalPayload"),
      json::field(&R::pending_approval_capability_name, "pendingApprovalCapabilityName"),
      json::field(&R::last_model_response_id, "lastModelResponseId"), json::field(&R::last_tool_id, "lastToolId"),
      json::field(&R::last_tool_arguments, "lastToolArguments"),
      json::field(&R::pending_approval_summary, "pendingApprovalSummary"),
      json::field(&R::plan_markdown, "planMarkdown"), json::field(&R::active_task, "activeTask"),
      json::field(&R::loaded_chat_tool_ids, "loadedChatToolIds").or_default(),
      json::field(&R::temporary_file_access_grants, "temporaryFileAccessGrants").or_default(),
      json::field(&R::node_access_suspended_calls, "nodeAccessSuspendedCalls").or_default(),
      json::field(&R::pending_workspace_attachments, "pendingWorkspaceAttachments").or_default(),
      json::field(&R::final_answer, "finalAnswer"), json::field(&R::last_transition_note, "lastTransitionNote"));
}

inline constexpr std::string_view missing_session_state_error = "missing sessionState";

// All 25 keys in declaration order, compact.
std::string serialize_run_session_state(const RunSessionState& state);
// The bare object (or its positional form); nothing but white space may follow.
std::expected<RunSessionState, std::string> parse_run_session_state(std::string_view text);
std::expected<RunSessionState, std::string> run_session_state_from_value(const nlohmann::json& value);

// Equal to the default state in every field but the endpoint snapshot.
bool is_empty_run_session_state(const RunSessionState& state);

// The load of a run's `state_json` by run id: no row or NULL gives the default
// state; besides the bare form it accepts the older form wrapped under
// "sessionState" ("missing sessionState" for JSON without that member).
std::expected<RunSessionState, std::string> load_stored_run_session_state(
    const std::optional<std::string_view>& state_json);

// The endpoint snapshot of a stored state in the bare form; a missing or
// unreadable text gives none.
std::optional<model::ModelEndpointSnapshot> stored_state_endpoint_snapshot(
    const std::optional<std::string_view>& state_json);

}  // namespace morvane::records
