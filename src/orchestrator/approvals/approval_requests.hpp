#pragma once

// What a run asks the user before a call that needs consent runs: the
// payload naming the capability and what it wants to do, and its one-line
// summary. The gate stops a whole batch at its first marked call.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/approval_payload.hpp"
#include "records/queued_tool_call.hpp"
#include "records/run_session_state.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator::approvals {

inline constexpr std::string_view delegation_approval_error =
    "Delegation control '{}' cannot create a generic approval request.";
inline constexpr std::string_view missing_access_path_error = "File access approval is missing a path.";
inline constexpr std::string_view missing_access_kind_error = "File access approval is missing a kind.";
// A remote agent's request declares no effect: it is shown as a request.
inline constexpr std::string_view run_control_effect = "approval";
inline constexpr std::string_view run_control_not_a2a_error =
    "Only A2A capabilities can request A2A run-control approval.";
inline constexpr std::string_view batch_summary_text =
    "Approval required before executing {} tool calls. First approval-required tool: {}.";

// An approval of the tool's effect; refused for remote agents and delegation controls.
std::expected<records::ApprovalPayload, std::string> build_generic_approval(const tools::ToolDescriptor& tool,
                                                                           nlohmann::json arguments);

records::ApprovalPayload build_file_access_approval(const tools::ToolDescriptor& tool, nlohmann::json arguments,
                                                    std::string access_path, std::string access_kind);

std::string approval_wait_summary(const records::ApprovalPayload& payload);

// The payload of a remote agent's run-control request and the one
// continuation call queued in place of the batch; its result answers the
// model's call `answers_call_id`.
std::expected<void, std::string> hold_run_control_request(records::RunSessionState& state,
                                                          const tools::ToolDescriptor& tool,
                                                          records::A2aRunControlRequest request,
                                                          std::optional<std::string> answers_call_id = std::nullopt);

// Finds the descriptor of a queued call's tool.
using DescriptorLookup =
    std::function<std::expected<std::reference_wrapper<const tools::ToolDescriptor>, std::string>(std::string_view)>;

// The gate: when a call of the batch is marked, the payload of the first
// marked call is built and the whole batch is queued in the state with it;
// the summary is returned and nothing of the batch may run. None: the batch
// runs as it is.
std::expected<std::optional<std::string>, std::string> hold_batch_for_approval(
    records::RunSessionState& state, const std::vector<records::QueuedToolCall>& calls,
    const DescriptorLookup& descriptor_of);

}  // namespace morvane::orchestrator::approvals
