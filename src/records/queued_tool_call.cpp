/*
 * Compares queued tool calls and moves them to and from JSON, with the writer and both readers
 * going through the one json_record field list.
 */
#include "records/queued_tool_call.hpp"

#include "utils/json/codec.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::records {

// A defaulted comparison would use nlohmann's own ==, which takes 1 and 1.0 as equal. A field
// added to the struct must be added here too, or calls differing only in it compare equal.
bool operator==(const QueuedToolCall& a, const QueuedToolCall& b) {
  return a.tool_id == b.tool_id && a.call_id == b.call_id && a.thought_signature == b.thought_signature &&
         json::json_equal_strict(a.arguments, b.arguments) && a.requires_approval == b.requires_approval &&
         a.approval_kind == b.approval_kind && a.access_path == b.access_path && a.access_kind == b.access_kind &&
         a.approval_note == b.approval_note &&
         a.answers_call_id == b.answers_call_id;
}

std::string serialize_queued_tool_call(const QueuedToolCall& call) { return json::to_json_text(call); }

std::expected<QueuedToolCall, std::string> parse_queued_tool_call(std::string_view text) {
  return json::from_json_text<QueuedToolCall>(text);
}

std::expected<QueuedToolCall, std::string> queued_tool_call_from_value(const nlohmann::json& value) {
  return json::from_json_value<QueuedToolCall>(value);
}

}  // namespace morvane::records
