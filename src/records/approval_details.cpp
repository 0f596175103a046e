/*
 * Turns an approval payload into the record that names an actor, an operation and its arguments.
 * Stored text goes through parse_approval_payload, then approval_details_of picks the details
 * overload for the variant's alternative. The overloads take names, with fallbacks where a name
 * may be blank, and write the arguments as text through one shared helper. Warnings come from a
 * column of their own and are read apart from the payload.
 */
#include "records/approval_details.hpp"

#include "utils/json/codec.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/json/value_map.hpp"
#include "utils/text.hpp"

namespace morvane::records {
namespace {

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Compact, members in byte order; none when a text in them is not valid
// UTF-8 and could not be shown as JSON.
std::optional<std::string> arguments_text(const nlohmann::json& arguments) {
  // The writer is asked about its strings only after the value has been written, and the text is
  // taken last.
  json::TextWriter writer(false);
  writer.value(arguments);
  if (!writer.strings_valid()) return std::nullopt;
  return writer.take();
}

ApprovalDetailsRecord details(const FileAccessApproval& payload) {
  // A copy, since the payload is const and the access keys are added for display only. Arguments
  // that are not an object, such as null or a list, cannot hold those keys and are written as they
  // are.
  nlohmann::json arguments = payload.arguments;
  if (arguments.is_object()) {
    json::value_map_put_str(arguments, "accessPath", payload.path);
    json::value_map_put_str(arguments, "accessKind", payload.access_kind);
    json::value_map_put_opt_tier(arguments, "accessTier", payload.tier);
  }
  return {.actor_name = payload.capability_name,
          .actor_type = "internal",
          .operation_name = "file_access",
          .operation_type = "access",
          .arguments_json = arguments_text(arguments),
          .task_id = std::nullopt,
          .intent_id = std::nullopt};
}

ApprovalDetailsRecord details(const RewrittenMcpApproval& payload) {
  std::string actor = payload.server_name;
  // Falls back to the part of the capability name before its first dot: "files.read" gives
  // "files". Without a dot find returns npos, and substr then takes the whole name.
  if (is_blank(actor)) {
    const std::string_view name = payload.capability_name;
    actor = std::string(name.substr(0, name.find('.')));
  }
  return {.actor_name = std::move(actor),
          .actor_type = "server",
          .operation_name = payload.tool_name,
          .operation_type = "tool",
          .arguments_json = arguments_text(payload.arguments),
          .task_id = std::nullopt,
          .intent_id = std::nullopt};
}

// The arguments show the task and approval ids as the request has them. The record's own task_id
// and intent_id hold them trimmed, and none when only whitespace is left; intent_id is filled from
// the approval id.
ApprovalDetailsRecord details(const A2aRunControlApproval& payload) {
  const A2aRunControlRequest& request = payload.request;
  auto arguments = nlohmann::json::object();
  json::value_map_put_str(arguments, "taskId", request.task_id);
  json::value_map_put_str(arguments, "contextId", request.context_id);
  json::value_map_put_opt_str(arguments, "approvalId", request.approval_id);
  json::value_map_put_string_list(arguments, "allowedActions", request.allowed_actions);
  json::value_map_put_str(arguments, "summary", request.summary);
  // Blankness is tested on trimmed text, but the name chosen is passed on untrimmed.
  return {.actor_name = is_blank(payload.agent_name) ? payload.capability_name : payload.agent_name,
          .actor_type = "agent",
          .operation_name = "run_control",
          .operation_type = "a2a_run_control",
          .arguments_json = arguments_text(arguments),
          .task_id = trimmed_or_none(request.task_id),
          .intent_id = request.approval_id ? trimmed_or_none(*request.approval_id) : std::nullopt};
}

}  // namespace

// The cast hands std::visit the plain std::variant base. An alternative without a matching details
// overload does not compile, so a new kind of payload needs one here.
ApprovalDetailsRecord approval_details_of(const ApprovalPayload& payload) {
  return std::visit([](const auto& variant) { return details(variant); },
                    static_cast<const ApprovalPayload::variant&>(payload));
}

std::optional<ApprovalDetailsRecord> approval_details_from_payload(std::string_view payload_json) {
  auto payload = parse_approval_payload(payload_json);
  if (!payload) return std::nullopt;
  return approval_details_of(*payload);
}

std::expected<std::vector<std::string>, std::string> approval_warnings_from_column(
    const std::optional<std::string_view>& warnings_json) {
  if (!warnings_json) return std::vector<std::string>{};
  return json::from_json_text<std::vector<std::string>>(*warnings_json);
}

}  // namespace morvane::records
