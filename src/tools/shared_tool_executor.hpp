#pragma once

// Runs one call of an MCP tool or a remote agent and turns the answer into
// the uniform result the engine stores and shows to the model. Blocks the
// calling thread; keeps no state. A remote agent's wait ends when the
// run's token fires.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/a2a_run_control.hpp"
#include "tools/tool_descriptor.hpp"
#include "tools/tool_runtimes.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::tools {

struct SharedToolCall {
  ToolDescriptor descriptor;
  nlohmann::json arguments;
};

struct ToolCallOutput {
  std::string summary;
  std::optional<records::A2aRunControlRequest> run_control;
  nlohmann::json output;  // the tool result object, "isError" false
  bool requires_follow_up = false;
};

using ToolCallResult = std::expected<ToolCallOutput, std::string>;

// The engine recognises a failed approved continuation by this prefix.
inline constexpr std::string_view approved_continuation_failed_prefix = "approved A2A continuation failed:";

ToolCallResult execute_shared_tool_call(const McpRuntimeHandle& mcp, const A2aRuntimeHandle& a2a, SharedToolCall call,
                                        const async::CancellationToken& cancel);

ToolCallOutput a2a_outcome_to_tool_output(std::string_view description, A2aTaskOutcome outcome);

}  // namespace morvane::tools
