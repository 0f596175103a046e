#pragma once

// Applies one normalized tool-call action of a run: visibility, budget,
// journal plan, approval gate, then the calls in batches (built-in tools one
// by one, safe MCP and agent calls side by side), every result recorded.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/orchestrator_run.hpp"
#include "records/queued_tool_call.hpp"
#include "tools/capability_catalog.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view call_not_found_text =
    "Tool '{}' was visible during normalization but could not be found during execution: {}";
inline constexpr std::string_view tool_call_limit_text =
    "budget.exceeded: tool-call limit exceeded (used={}, requested={}, limit={})";
inline constexpr std::string_view non_builtin_batch_text = "Scheduled built-in batch resolved to a non-built-in tool.";
inline constexpr std::string_view mcp_runtime_missing_text = "MCP runtime was not available in run context.";
inline constexpr std::string_view a2a_runtime_missing_text = "A2A runtime was not available in run context.";
inline constexpr std::string_view builtin_tools_missing_text = "Built-in tools are unavailable in this run.";
// The result of the calls after a failed one in the same action.
inline constexpr std::string_view skipped_after_failure_text =
    "Not executed: the earlier call of '{}' in the same action failed; decide how to go on from its result.";

// The driver's progress sink is the run's. After an approval only the call
// that was shown (the first queued one) runs; the rest go back to the queue.
std::expected<TurnStep, std::string> execute_tool_calls(OrchestratorRun& run, const tools::CapabilityCatalog& catalog,
                                                        std::vector<records::QueuedToolCall> calls);

}  // namespace morvane::orchestrator
