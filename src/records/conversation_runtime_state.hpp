#pragma once

// The state of a conversation that outlives its runs, stored as one JSON text
// in `runtime_state_json` of `conversations`, and its two conversions from and
// into a run's session state.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/active_task.hpp"
#include "records/message_record.hpp"
#include "records/reattached_context_block.hpp"
#include "records/run_session_state.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/json/record.hpp"

namespace morvane::records {

struct ConversationRuntimeState {
  std::optional<std::string> latest_plan_markdown;
  std::optional<ActiveTask> active_task;
  std::optional<std::string> pending_approval_summary;
  std::optional<model::ContextBudgetRecord> context_budget;
  // Both lists come from earlier versions; nothing adds to them now.
  std::vector<MessageRecord> hidden_transcript_messages;
  std::vector<ReattachedContextBlock> reattached_context_blocks;
};

// Every key may be missing.
inline auto json_record(json::Of<ConversationRuntimeState>) {
  using R = ConversationRuntimeState;
  return json::record<R>("ConversationRuntimeState",
                         json::field(&R::latest_plan_markdown, "latestPlanMarkdown").or_default(),
                         json::field(&R::active_task, "activeTask").or_default(),
                         json::field(&R::pending_approval_summary, "pendingApprovalSummary").or_default(),
                         json::field(&R::context_budget, "contextBudget").or_default(),
                         json::field(&R::hidden_transcript_messages, "hiddenTranscriptMessages").or_default(),
                         json::field(&R::reattached_context_blocks, "reattachedContextBlocks").or_default());
}

inline constexpr std::string_view invalid_runtime_state_error =
    "context.recoverable: persisted runtime state is invalid; refusing to discard execution dependencies";

std::string serialize_conversation_runtime_state(const ConversationRuntimeState& state);
std::expected<ConversationRuntimeState, std::string> parse_conversation_runtime_state(std::string_view text);
// The text of the empty state: the six keys with null, null, null, null, [], [].
std::string empty_runtime_state_json();

// The load of a conversation's column: no row or NULL gives the empty state;
// any text that does not read (blank included) fails with the invalid-state
// text, so that a stored state is never replaced by a default.
std::expected<ConversationRuntimeState, std::string> load_stored_runtime_state(
    const std::optional<std::string_view>& runtime_state_json);

// A new run's state seeded from the conversation: plan, task and pending
// approval summary; nothing else is carried.
RunSessionState run_session_state_from_runtime(const ConversationRuntimeState& runtime);

// Carries a run's plan (when it has one), task and approval summary back.
void merge_run_state_into_runtime(ConversationRuntimeState& runtime, const RunSessionState& run);

// A run's state at its start: an empty stored state is replaced by the seeded
// one, keeping the stored endpoint snapshot; any other state is kept.
RunSessionState initial_run_session_state(const RunSessionState& stored, const ConversationRuntimeState& runtime);

// What an approval decision leaves: no pending summary, no reattached blocks.
void clear_runtime_state_for_approval_decision(ConversationRuntimeState& runtime);

// The snapshot of an endpoint for a run. The record has no key member, so the
// API key can never reach the stored state.
model::ModelEndpointSnapshot model_endpoint_snapshot_of(const settings::ModelEndpointRecord& endpoint);

// The state a new chat run's row is created with.
RunSessionState new_chat_run_session_state(const settings::ModelEndpointRecord& selected_endpoint);

// The stored budget, or the default budget measured with 0 used tokens.
std::expected<model::ContextBudgetRecord, std::string> conversation_context_budget(
    const ConversationRuntimeState& runtime);

}  // namespace morvane::records
