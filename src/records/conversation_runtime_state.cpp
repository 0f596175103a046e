/*
 * Reads and writes the runtime state of a conversation and passes parts of it to and from the
 * session state of a run. A run starts from its own stored state or, when that is empty, from the
 * conversation's; merge_run_state_into_runtime carries its results back. The endpoint snapshot
 * belongs to the run's state alone and is not part of that exchange.
 */
#include "records/conversation_runtime_state.hpp"

#include "settings/endpoint/model_endpoint_options.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {

std::string serialize_conversation_runtime_state(const ConversationRuntimeState& state) {
  return json::to_json_text(state);
}

std::expected<ConversationRuntimeState, std::string> parse_conversation_runtime_state(std::string_view text) {
  return json::from_json_text<ConversationRuntimeState>(text);
}

std::string empty_runtime_state_json() { return serialize_conversation_runtime_state(ConversationRuntimeState{}); }

// Absent text gives a default state. Text that does not parse gives one fixed error, and the
// reader's own message is dropped.
std::expected<ConversationRuntimeState, std::string> load_stored_runtime_state(
    const std::optional<std::string_view>& runtime_state_json) {
  if (!runtime_state_json) return ConversationRuntimeState{};
  auto state = parse_conversation_runtime_state(*runtime_state_json);
  if (!state) return std::unexpected(std::string(invalid_runtime_state_error));
  return state;
}

RunSessionState run_session_state_from_runtime(const ConversationRuntimeState& runtime) {
  RunSessionState state;
  state.plan_markdown = runtime.latest_plan_markdown;
  state.active_task = runtime.active_task;
  state.pending_approval_summary = runtime.pending_approval_summary;
  return state;
}

// A run without a plan leaves the conversation's latest plan in place. The other two members are
// overwritten even when the run holds none, so an approval summary the run no longer has
// disappears here as well.
void merge_run_state_into_runtime(ConversationRuntimeState& runtime, const RunSessionState& run) {
  if (run.plan_markdown) runtime.latest_plan_markdown = run.plan_markdown;
  runtime.active_task = run.active_task;
  runtime.pending_approval_summary = run.pending_approval_summary;
}

RunSessionState initial_run_session_state(const RunSessionState& stored, const ConversationRuntimeState& runtime) {
  // A stored state that is not empty is returned whole; nothing from the conversation is mixed
  // into it.
  if (!is_empty_run_session_state(stored)) return stored;
  RunSessionState seeded = run_session_state_from_runtime(runtime);
  // run_session_state_from_runtime does not set the snapshot, so without this line a run seeded
  // from the conversation would lose its endpoint.
  seeded.model_endpoint_snapshot = stored.model_endpoint_snapshot;
  return seeded;
}

// The plan and the active task stay as they are.
void clear_runtime_state_for_approval_decision(ConversationRuntimeState& runtime) {
  runtime.pending_approval_summary.reset();
  runtime.reattached_context_blocks.clear();
}

// Designated initializers must follow the declaration order of the snapshot's members, and a
// member not listed is default-filled without an error.
model::ModelEndpointSnapshot model_endpoint_snapshot_of(const settings::ModelEndpointRecord& endpoint) {
  return model::ModelEndpointSnapshot{
      .id = endpoint.id,
      .name = endpoint.name,
      .provider = endpoint.provider,
      .protocol = endpoint.protocol,
      .base_url = endpoint.base_url,
      .model = endpoint.model,
      .api_version = endpoint.api_version,
      .auth_kind = endpoint.auth_kind,
      .config_json = endpoint.config_json,
      .managed_by = endpoint.managed_by,
      .managed_resource_id = endpoint.managed_resource_id,
  };
}

RunSessionState new_chat_run_session_state(const settings::ModelEndpointRecord& selected_endpoint) {
  RunSessionState state;
  state.model_endpoint_snapshot = model_endpoint_snapshot_of(selected_endpoint);
  return state;
}

std::expected<model::ContextBudgetRecord, std::string> conversation_context_budget(
    const ConversationRuntimeState& runtime) {
  // A recorded budget is returned as it stands; otherwise the level is worked out from a default
  // ModelBudget and 0, and an error from that goes to the caller.
  if (runtime.context_budget) return *runtime.context_budget;
  return model::context_usage_level(model::ModelBudget{}, 0);
}

}  // namespace morvane::records
