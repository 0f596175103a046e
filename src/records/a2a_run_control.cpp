/*
 * Packs the user's answer to a paused remote task into call arguments, reads it back, and picks
 * the action to answer with. Packing and reading share one member key and the same record
 * descriptions, so they have to change together. Only choose_a2a_run_control_action holds an
 * action against the request's allowed list.
 */
#include "records/a2a_run_control.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/json/codec.hpp"
#include "utils/json/strict_equal.hpp"
#include "utils/json/value_map.hpp"

namespace morvane::records {

// Written out because nlohmann's own == takes 1 and 1.0 as equal, so raw_task goes through
// json_equal_strict. A new field must be added here by hand; the continuation's defaulted
// comparison relies on this one too.
bool operator==(const A2aRunControlRequest& a, const A2aRunControlRequest& b) {
  return a.task_id == b.task_id && a.context_id == b.context_id && a.remote_state == b.remote_state &&
         a.extension_type == b.extension_type && a.version == b.version && a.approval_id == b.approval_id &&
         a.allowed_actions == b.allowed_actions && a.continuation_message_id == b.continuation_message_id &&
         a.summary == b.summary && json::json_equal_strict(a.raw_task, b.raw_task);
}

nlohmann::json a2a_run_control_arguments(const A2aRunControlContinuation& continuation) {
  auto body = nlohmann::json::object();
  json::value_map_put_record(body, "request", continuation.request);
  json::value_map_put_opt_str(body, "action", continuation.action);
  auto arguments = nlohmann::json::object();
  json::value_map_put_value(arguments, run_control_arguments_key, body);
  return arguments;
}

std::expected<std::optional<A2aRunControlContinuation>, std::string> a2a_run_control_continuation_of(
    const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto member = arguments.find(std::string(run_control_arguments_key));
  if (member == arguments.end()) return std::nullopt;
  // A member that is present but unreadable is an error and not "none", so a broken continuation
  // is not mistaken for an ordinary call.
  auto continuation = json::from_json_value<A2aRunControlContinuation>(*member);
  if (!continuation) return std::unexpected(std::string(invalid_continuation_prefix) + continuation.error());
  return std::optional<A2aRunControlContinuation>(std::move(*continuation));
}

std::expected<std::string, std::string> choose_a2a_run_control_action(const A2aRunControlRequest& request,
                                                                      const std::optional<std::string>& named) {
  const auto allowed = [&](std::string_view action) {
    return std::ranges::find(request.allowed_actions, action) != request.allowed_actions.end();
  };
  // The fallback is not tested here but by the check below: with only "reject" allowed and no
  // action named, "resume" is picked and then refused.
  std::string action = named ? *named : (allowed("approve") ? "approve" : "resume");
  if (!allowed(action))
    return std::unexpected(fmt::format("A2A run-control action '{}' is not allowed for this request.", action));
  return action;
}

}  // namespace morvane::records
