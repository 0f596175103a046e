/*
 * Turns a tool call that needs the user's consent into an approval payload, a one-line summary and
 * the pending fields of the run's session state. Of the two holds, one takes a batch and builds a
 * file-access or generic payload for its first marked call, the other takes a remote agent's
 * run-control request and queues a single continuation. Both word the summary from the finished
 * payload and store it through the same helper. They write the state only after their checks, so a
 * returned error leaves it as it was.
 */
#include "orchestrator/approvals/approval_requests.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "file_access/tool_file_access_tier.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator::approvals {
namespace {

// The id prefix counts only for Internal tools; an A2a tool matches whatever its id is.
bool is_delegation_control(const tools::ToolDescriptor& tool) {
  return tool.kind == tools::ToolKind::A2a ||
         (tool.kind == tools::ToolKind::Internal && tool.id.starts_with("internal.delegation."));
}

}  // namespace

std::expected<records::ApprovalPayload, std::string> build_generic_approval(const tools::ToolDescriptor& tool,
                                                                           nlohmann::json arguments) {
  if (is_delegation_control(tool))
    return std::unexpected(fmt::format(fmt::runtime(delegation_approval_error), tool.id));
  records::RewrittenMcpApproval approval;
  approval.capability_id = tool.id;
  approval.description = tool.description;
  approval.effect = tool.effect;
  approval.arguments = std::move(arguments);
  // Both conditions are needed because the branch reads through tool.mcp: an Mcp tool without that
  // record takes the else branch and is labelled "internal".
  if (tool.kind == tools::ToolKind::Mcp && tool.mcp) {
    approval.capability_name = tools::tool_display_name(tool);
    approval.server_id = tool.mcp->server_id;
    approval.server_name = tool.mcp->server_name;
    approval.tool_name = tool.mcp->tool_name;
  } else {
    const std::string owner = tool.kind == tools::ToolKind::System ? "system" : "internal";
    approval.capability_name = tool.name;
    approval.server_id = owner;
    approval.server_name = owner;
    approval.tool_name = tool.name;
  }
  return records::ApprovalPayload(std::move(approval));
}

records::ApprovalPayload build_file_access_approval(const tools::ToolDescriptor& tool, nlohmann::json arguments,
                                                    std::string access_path, std::string access_kind) {
  records::FileAccessApproval approval;
  approval.capability_id = tool.id;
  approval.capability_name = tools::tool_display_name(tool);
  approval.effect = "file_access";
  // The tier is worked out before the next lines move arguments and access_path away; later it
  // would be judged from moved-from values.
  approval.tier = file_access::tool_call_required_tier(tool.id, arguments, access_path);
  approval.arguments = std::move(arguments);
  approval.path = std::move(access_path);
  approval.access_kind = std::move(access_kind);
  return records::ApprovalPayload(std::move(approval));
}

std::string approval_wait_summary(const records::ApprovalPayload& payload) {
  if (const auto* file = std::get_if<records::FileAccessApproval>(&payload))
    return fmt::format("Waiting for approval to allow {} to access {} '{}'.", file->capability_name,
                       file->access_kind, file->path);
  if (const auto* tool = std::get_if<records::RewrittenMcpApproval>(&payload))
    return fmt::format("Waiting for approval to run {} ({}).", tool->capability_name, tool->effect);
  // std::get throws if the payload holds another alternative, so a new kind of payload needs its
  // own branch above this line.
  const auto& control = std::get<records::A2aRunControlApproval>(payload);
  const auto& allowed = control.request.allowed_actions;
  // With "approve" among the allowed actions the text reads "requires you to approve or reject
  // remote task 7"; without it, "requires you to resume remote task 7".
  const bool approvable = std::ranges::find(allowed, "approve") != allowed.end();
  // The agent's own words, as it asked: it declared no effect of its own.
  std::string summary = fmt::format("{} requires you to {} remote task {}.", control.capability_name,
                                    approvable ? "approve or reject" : "resume", control.request.task_id);
  const std::string_view words = trim_unicode_whitespace(control.request.summary);
  // A summary of nothing but whitespace is empty after trimming and adds no trailing sentence.
  if (!words.empty()) summary += fmt::format(" The agent says: {}", words);
  return summary;
}

namespace {

// Writes the flag, payload, capability name and summary together so that they describe one
// request. The queued calls are left to the caller.
void store_pending(records::RunSessionState& state, const records::ApprovalPayload& payload, std::string summary) {
  state.pending_tool_calls_require_approval = true;
  state.pending_approval_payload = records::serialize_approval_payload(payload);
  state.pending_approval_capability_name = records::approval_capability_name(payload);
  state.pending_approval_summary = std::move(summary);
}

}  // namespace

std::expected<void, std::string> hold_run_control_request(records::RunSessionState& state,
                                                          const tools::ToolDescriptor& tool,
                                                          records::A2aRunControlRequest request,
                                                          std::optional<std::string> answers_call_id) {
  if (tool.kind != tools::ToolKind::A2a) return std::unexpected(std::string(run_control_not_a2a_error));
  records::A2aRunControlApproval approval;
  approval.capability_id = tool.id;
  approval.capability_name = tool.name;
  approval.agent_id = tool.a2a ? tool.a2a->agent_id : std::string();
  approval.agent_name = tool.name;
  approval.effect = std::string(run_control_effect);
  approval.request = std::move(request);
  records::QueuedToolCall continuation;
  continuation.tool_id = tool.id;
  continuation.approval_kind = "a2a_run_control";
  // Reads approval.request, so it has to run before approval is moved into the payload below.
  continuation.arguments = records::a2a_run_control_arguments({approval.request, std::nullopt});
  continuation.requires_approval = true;
  continuation.answers_call_id = std::move(answers_call_id);
  const records::ApprovalPayload payload(std::move(approval));
  // Replaces whatever was queued, leaving the continuation as the only pending call; the approved
  // flag is cleared with it so that an earlier consent does not carry over.
  state.pending_tool_calls = {std::move(continuation)};
  state.pending_tool_calls_approved = false;
  store_pending(state, payload, approval_wait_summary(payload));
  return {};
}

std::expected<std::optional<std::string>, std::string> hold_batch_for_approval(
    records::RunSessionState& state, const std::vector<records::QueuedToolCall>& calls,
    const DescriptorLookup& descriptor_of) {
  // An empty batch and a batch without a marked call both end in nullopt, with the state
  // untouched.
  const auto marked = std::ranges::find_if(calls, [](const auto& call) { return call.requires_approval; });
  if (marked == calls.end()) return std::nullopt;
  auto tool = descriptor_of(marked->tool_id);
  if (!tool) return std::unexpected(std::move(tool.error()));
  std::optional<records::ApprovalPayload> payload;
  if (marked->approval_kind == "file_access") {
    // The path and kind are optional on a queued call and are dereferenced below, so a missing one
    // has to stop here.
    if (!marked->access_path) return std::unexpected(std::string(missing_access_path_error));
    if (!marked->access_kind) return std::unexpected(std::string(missing_access_kind_error));
    payload = build_file_access_approval(*tool, marked->arguments, *marked->access_path, *marked->access_kind);
  } else {
    auto generic = build_generic_approval(*tool, marked->arguments);
    if (!generic) return std::unexpected(std::move(generic.error()));
    payload = std::move(*generic);
  }
  std::string summary = approval_wait_summary(*payload);
  if (marked->approval_note) summary += " " + *marked->approval_note;
  // The count covers the whole batch, unmarked calls included: three calls with one marked give
  // "executing 3 tool calls".
  if (calls.size() != 1) summary = fmt::format(fmt::runtime(batch_summary_text), calls.size(), summary);
  // Unmarked calls are queued as well, in their given order, since the batch waits as a unit.
  state.pending_tool_calls = calls;
  store_pending(state, *payload, summary);
  return summary;
}

}  // namespace morvane::orchestrator::approvals
