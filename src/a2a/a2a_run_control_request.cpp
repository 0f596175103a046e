/*
 * Reads a remote task's JSON and turns its run-control part, when there is one, into a request
 * record for a later decision. The parts of the status message are scanned first, then version,
 * action and ids are checked in turn, and the first failed check decides the error text. A task
 * without such a part is a success holding nothing, so callers must tell that case apart from an
 * error.
 */
#include "a2a/a2a_run_control_request.hpp"

#include <fmt/format.h>

#include "a2a/a2a_task_model.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {

namespace {

// An empty "data" object or a "type" that isn't a string just makes the part an ordinary one, not
// a protocol error.
bool is_run_control_part(const nlohmann::json& part) {
  if (!part.is_object()) return false;
  auto data = part.find("data");
  if (data == part.end() || !data->is_object() || data->empty()) return false;
  auto type = data->find("type");
  return type != data->end() && type->is_string() && type->get<std::string>() == kRunControlType;
}

// Trimming serves only the blank test: "  " gives none, while " a1 " comes back with its spaces,
// since the remote agent has to recognise its own id.
std::optional<std::string> non_blank_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || trim_unicode_whitespace(it->get<std::string>()).empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<records::A2aRunControlRequest>, std::string> parse_run_control_part(
    const nlohmann::json& task) {
  const auto* parts = status_message_parts(task);
  if (!parts || !parts->is_array()) return std::nullopt;
  // Points into the caller's task, so nothing is copied while scanning.
  const nlohmann::json* data = nullptr;
  for (const auto& part : *parts) {
    if (!is_run_control_part(part)) continue;
    // The scan goes on after the first match, so two parts fail here before either one's version
    // is looked at.
    if (data) return std::unexpected(std::string(kRunControlMultiple));
    data = &part["data"];
  }
  if (!data) return std::nullopt;

  auto version = data->find("version");
  // Only a string counts: a numeric 1 leaves this empty and is reported as version 'missing'.
  const std::string sent =
      version != data->end() && version->is_string() ? version->get<std::string>() : std::string();
  if (sent != kRunControlVersion)
    return std::unexpected(fmt::format(fmt::runtime(kRunControlBadVersion), sent.empty() ? "missing" : sent));

  records::A2aRunControlRequest request;
  auto required = data->find("actionRequired");
  // Case and outer whitespace are forgiven, so " Approve " becomes "approve"; the error below
  // shows this normalised form.
  const std::string action = ascii_lower(trim_unicode_whitespace(
      required != data->end() && required->is_string() ? required->get<std::string>() : std::string()));
  if (action == "resume") {
    request.allowed_actions = {"resume"};
  } else if (action == "approve") {
    auto approval = non_blank_string(*data, "approvalId");
    if (!approval) return std::unexpected(std::string(kRunControlNoApprovalId));
    request.approval_id = std::move(approval);
    request.allowed_actions = {"approve", "reject"};
  } else {
    return std::unexpected(fmt::format(fmt::runtime(kRunControlBadAction), action.empty() ? "missing" : action));
  }

  // The presence of "id" decides, not its content: a blank "id" fails even when "taskId" is
  // filled.
  auto task_id = task.contains("id") ? non_blank_string(task, "id") : non_blank_string(task, "taskId");
  if (!task_id) return std::unexpected(std::string(kRunControlNoTaskId));
  auto context_id = non_blank_string(task, "contextId");
  if (!context_id) return std::unexpected(std::string(kRunControlNoContextId));
  request.task_id = std::move(*task_id);
  request.context_id = std::move(*context_id);
  request.remote_state = remote_task_state(task).value_or("TASK_STATE_INPUT_REQUIRED");
  request.extension_type = kRunControlType;
  request.version = kRunControlVersion;
  // Generated once here and carried in the record, so the id is settled before any answer is sent.
  request.continuation_message_id = new_message_id();
  request.summary = input_required_summary(task);
  request.raw_task = task;
  return request;
}

}  // namespace morvane::a2a
