#pragma once

// What one iteration of an agent run decided to do next. In memory only.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/queued_tool_call.hpp"

namespace morvane::records {

struct ToolCallsAction {
  std::vector<QueuedToolCall> calls;  // in the order of the reply
};
struct DirectRespondAction {
  std::string text;
};
struct PlanCompletionAction {
  std::string plan_markdown;
};
struct FinalOutputAction {
  nlohmann::json value;
};
struct AwaitApprovalAction {
  std::string summary;
};

using ModelAction =
    std::variant<ToolCallsAction, DirectRespondAction, PlanCompletionAction, FinalOutputAction, AwaitApprovalAction>;

inline constexpr std::string_view no_action_queued_text = "No action is queued yet.";
inline constexpr std::string_view pending_plan_text = "# Proposed Plan\n\nPending implementation.";
inline constexpr std::string_view process_node_output_label = "process_node_output";

// A process node's final output written as text instead of a final_response
// call: one JSON object, kept whole. Anything else fails with
// "Invalid process_node_output JSON: {}".
std::expected<ModelAction, std::string> process_node_model_action(std::string_view text);

}  // namespace morvane::records
