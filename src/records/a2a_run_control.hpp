#pragma once

// A remote agent's request to approve, reject or resume a paused task, and the
// user's answer to it, carried in the arguments of the queued continuation call.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::records {

struct A2aRunControlRequest {
  std::string task_id;
  std::string context_id;
  std::string remote_state;
  std::string extension_type;
  std::string version;
  std::optional<std::string> approval_id;
  std::vector<std::string> allowed_actions;
  std::string continuation_message_id;
  std::string summary;
  nlohmann::json raw_task;  // null is a value here

  friend bool operator==(const A2aRunControlRequest& a, const A2aRunControlRequest& b);
};

// No field has a default: the list and the raw task are required too.
inline auto json_record(json::Of<A2aRunControlRequest>) {
  using R = A2aRunControlRequest;
  return json::record<R>("A2aRunControlRequest", json::field(&R::task_id, "taskId"),
                         json::field(&R::context_id, "contextId"), json::field(&R::remote_state, "remoteState"),
                         json::field(&R::extension_type, "extensionType"), json::field(&R::version, "version"),
                         json::field(&R::approval_id, "approvalId"),
                         json::field(&R::allowed_actions, "allowedActions"),
                         json::field(&R::continuation_message_id, "continuationMessageId"),
                         json::field(&R::summary, "summary"), json::field(&R::raw_task, "rawTask"));
}

struct A2aRunControlContinuation {
  A2aRunControlRequest request;
  std::optional<std::string> action;

  friend bool operator==(const A2aRunControlContinuation&, const A2aRunControlContinuation&) = default;
};

inline auto json_record(json::Of<A2aRunControlContinuation>) {
  using R = A2aRunControlContinuation;
  return json::record<R>("A2aRunControlContinuation", json::field(&R::request, "request"),
                         json::field(&R::action, "action"));
}

// The only member of a continuation call's arguments.
inline constexpr std::string_view run_control_arguments_key = "_morvaneA2aRunControl";
inline constexpr std::string_view invalid_continuation_prefix = "Invalid trusted A2A run-control continuation: ";

// {"_morvaneA2aRunControl": {"action": ..., "request": {...}}}.
nlohmann::json a2a_run_control_arguments(const A2aRunControlContinuation& continuation);

// The continuation in a call's arguments; none when the member is not there.
// A member that does not read fails with "Invalid trusted A2A run-control
// continuation: {}".
std::expected<std::optional<A2aRunControlContinuation>, std::string> a2a_run_control_continuation_of(
    const nlohmann::json& arguments);

// The action an approval answers with: the named one, else "approve" when the
// request allows it, else "resume"; it must be among the allowed actions.
std::expected<std::string, std::string> choose_a2a_run_control_action(const A2aRunControlRequest& request,
                                                                      const std::optional<std::string>& named);

}  // namespace morvane::records
