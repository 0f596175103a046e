#pragma once

// One tool call as a run keeps it between the model's reply and its execution.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::records {

struct QueuedToolCall {
  std::string tool_id;
  std::optional<std::string> call_id;
  std::optional<std::string> thought_signature;
  nlohmann::json arguments = nlohmann::json::object();  // null is a value here
  bool requires_approval = false;
  std::optional<std::string> approval_kind;  // "file_access", "a2a_run_control" or the tool's effect
  std::optional<std::string> access_path;
  std::optional<std::string> access_kind;
  // A remote agent's continuation answers the model's call that asked for it.
  std::optional<std::string> answers_call_id;
  // What the approval asks besides the tool's effect, added to its summary;
  // written only when there is one.
  std::optional<std::string> approval_note;

  // Arguments compare type-strictly (1 differs from 1.0).
  friend bool operator==(const QueuedToolCall& a, const QueuedToolCall& b);
};

inline auto json_record(json::Of<QueuedToolCall>) {
  using R = QueuedToolCall;
  return json::record<R>("QueuedToolCall", json::field(&R::tool_id, "toolId"), json::field(&R::call_id, "callId"),
                         json::field(&R::thought_signature, "thoughtSignature").or_default(),
                         json::field(&R::arguments, "arguments").or_default(nlohmann::json::object()),
                         json::field(&R::requires_approval, "requiresApproval").or_default(false),
                         json::field(&R::approval_kind, "approvalKind").or_default(),
                         json::field(&R::access_path, "accessPath").or_default(),
                         json::field(&R::access_kind, "accessKind").or_default(),
                         json::field(&R::answers_call_id, "answersCallId").or_default(),
                         json::field(&R::approval_note, "approvalNote").or_default().skip_if_absent());
}

std::string serialize_queued_tool_call(const QueuedToolCall& call);
std::expected<QueuedToolCall, std::string> parse_queued_tool_call(std::string_view text);
std::expected<QueuedToolCall, std::string> queued_tool_call_from_value(const nlohmann::json& value);

}  // namespace morvane::records
