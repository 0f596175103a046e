#include "records/run_session_state.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "utils/json/codec.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/text_reader.hpp"

namespace morvane::records {
namespace {

bool same_json(const std::optional<nlohmann::json>& a, const std::optional<nlohmann::json>& b) {
  const bool a_absent = !a || a->is_null();
  const bool b_absent = !b || b->is_null();
  if (a_absent || b_absent) return a_absent == b_absent;
  return json::json_equal_strict(*a, *b);
}

}  // namespace

bool operator==(const RunSessionState& a, const RunSessionState& b) {
  return a.loop_iteration == b.loop_iteration && a.model_turns == b.model_turns &&
         a.context_preparation_calls == b.context_preparation_calls && a.corrective_turns == b.corrective_turns &&
         a.tool_calls_used == b.tool_calls_used && a.total_tokens_used == b.total_tokens_used &&
         a.model_endpoint_snapshot == b.model_endpoint_snapshot && a.run_mode == b.run_mode &&
         a.pending_tool_calls == b.pending_tool_calls &&
         a.pending_tool_calls_require_approval == b.pending_tool_calls_require_approval &&
         a.pending_tool_calls_approved == b.pending_tool_calls_approved &&
         same_json(a.pending_approval_payload, b.pending_approval_payload) &&
         a.pending_approval_capability_name == b.pending_approval_capability_name &&
         a.last_model_response_id == b.last_model_response_id && a.last_tool_id == b.last_tool_id &&
         same_json(a.last_tool_arguments, b.last_tool_arguments) &&
         a.pending_approval_summary == b.pending_approval_summary && a.plan_markdown == b.plan_markdown &&
         a.active_task == b.active_task && a.loaded_chat_tool_ids == b.loaded_chat_tool_ids &&
         a.temporary_file_access_grants == b.temporary_file_access_grants &&
         a.node_access_suspended_calls == b.node_access_suspended_calls &&
         a.pending_workspace_attachments == b.pending_workspace_attachments && a.final_answer == b.final_answer &&
         a.last_transition_note == b.last_transition_note;
}

std::string serialize_run_session_state(const RunSessionState& state) { return json::to_json_text(state); }

std::expected<RunSessionState, std::string> parse_run_session_state(std::string_view text) {
  return json::from_json_text<RunSessionState>(text);
}

std::expected<RunSessionState, std::string> run_session_state_from_value(const nlohmann::json& value) {
  return json::from_json_value<RunSessionState>(value);
}

bool is_empty_run_session_state(const RunSessionState& state) {
  RunSessionState without_snapshot = state;
  without_snapshot.model_endpoint_snapshot.reset();
  return without_snapshot == RunSessionState{};
}

std::expected<RunSessionState, std::string> load_stored_run_session_state(
    const std::optional<std::string_view>& state_json) {
  if (!state_json) return RunSessionState{};
  auto bare = parse_run_session_state(*state_json);
  if (bare) return bare;
  auto value = json::parse_json_text(*state_json);
  if (!value) return bare;
  if (!value->is_object()) return std::unexpected(std::string(missing_session_state_error));
  const auto wrapped = value->find("sessionState");
  if (wrapped == value->end()) return std::unexpected(std::string(missing_session_state_error));
  return run_session_state_from_value(*wrapped);
}

namespace {

std::optional<model::ModelEndpointSnapshot> endpoint_snapshot_of(std::string_view text) {
  auto state = parse_run_session_state(text);
  if (!state) return std::nullopt;
  return std::move(state->model_endpoint_snapshot);
}

// Every read of a conversation's runs (each progress event, each answer)
// parses their whole states for the snapshot, and most of the states are
// those of finished runs, unchanged since the last read. The answer depends
// on the text alone, so the texts seen last on this thread keep theirs.
class SnapshotMemo {
 public:
  std::optional<model::ModelEndpointSnapshot> get(std::string_view text) {
    if (text.size() > kMaxText) return endpoint_snapshot_of(text);
    // States of one conversation's runs are alike in size and in most of
    // their bytes: a hash tells them apart before the texts are compared.
    const std::size_t hash = std::hash<std::string_view>{}(text);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].hash != hash || entries_[i].text != text) continue;
      // Moved to the front: the newest run's state is read most.
      std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                  entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return entries_.front().snapshot;
    }
    if (entries_.size() == kEntries) entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{hash, std::string(text), endpoint_snapshot_of(text)});
    return entries_.front().snapshot;
  }

 private:
  // A conversation's view reads its last 20 runs; a thread keeps at most
  // 512 KB of texts.
  static constexpr std::size_t kEntries = 32;
  static constexpr std::size_t kMaxText = 16 * 1024;
  struct Entry {
    std::size_t hash = 0;
    std::string text;
    std::optional<model::ModelEndpointSnapshot> snapshot;
  };
  std::vector<Entry> entries_;
};

}  // namespace

std::optional<model::ModelEndpointSnapshot> stored_state_endpoint_snapshot(
    const std::optional<std::string_view>& state_json) {
  if (!state_json) return std::nullopt;
  thread_local SnapshotMemo memo;
  return memo.get(*state_json);
}

}  // namespace morvane::records
