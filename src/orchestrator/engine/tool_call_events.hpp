#pragma once

// The start and finish of every tool call the executor runs: the journal's
// started mark, the progress step the user sees, and the runtime traces.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/db_error.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "records/queued_tool_call.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator {

struct ResolvedToolCall {
  tools::ToolDescriptor descriptor;
  records::QueuedToolCall call;
};

struct StartedToolCall {
  ResolvedToolCall call;
  std::optional<std::string> step_key;
  std::optional<ProgressStep> step;
  std::chrono::steady_clock::time_point started;
};

inline constexpr std::string_view tool_completed_summary = "Tool completed.";

// Writes the run's plan still waiting for a start, if any.
std::expected<void, std::string> write_unwritten_plan(OrchestratorRun& run);

// How a call's start and result are committed: one of our own tools that only
// reads has no effect that a record lost to a power cut could repeat, so its
// records reach the disk with the next synced write. Everything else, remote
// tools whose hints we cannot vouch for included, is synced before it runs.
db::Durability call_record_durability(const tools::ToolDescriptor& descriptor);

// Uses the run's progress sink; a run without one (a worker) shows no steps.
// The start carries the plan still waiting, if any.
std::expected<StartedToolCall, std::string> emit_tool_call_started(OrchestratorRun& run, ResolvedToolCall call,
                                                                   std::uint64_t& step_counter);
std::expected<void, std::string> emit_tool_call_finished(const StartedToolCall& started, OrchestratorRun& run,
                                                         const std::string& summary,
                                                         const std::optional<std::string>& output_reference,
                                                         const std::optional<std::string>& error);
// The call's result written to the journal (`write_tool_result`) and then
// its end shown as `emit_tool_call_finished` does, the step in the result's
// commit where the driver takes such steps. Gives the result's trace reference.
std::expected<std::optional<std::string>, std::string> write_result_and_finish(
    const StartedToolCall& started, OrchestratorRun& run, const nlohmann::json& record, db::Durability durability,
    const std::string& summary, const std::optional<std::string>& error);

// server_name and tool_name of a step.
std::pair<std::string, std::string> tool_call_kind_label(const tools::ToolDescriptor& descriptor);
std::string tool_call_step_title(const tools::ToolDescriptor& descriptor);
// Indented by two spaces, members in key order.
std::expected<std::string, std::string> arguments_json_text(const nlohmann::json& arguments);

}  // namespace morvane::orchestrator
