#pragma once

// The process tools of a run: the run must carry every service a started
// process run needs; the work itself is the owner's bound dispatch.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "tools/builtin_dispatch.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view process_tools_need_database = "Process tools are unavailable without database access.";
inline constexpr std::string_view process_tools_need_a2a_service = "Process tools require A2A service access.";
inline constexpr std::string_view process_tools_need_a2a_runtime = "Process tools require A2A runtime access.";
inline constexpr std::string_view process_tools_need_mcp_service = "Process tools require MCP service access.";
inline constexpr std::string_view process_tools_need_mcp_runtime = "Process tools require MCP runtime access.";
inline constexpr std::string_view process_tools_need_internal_tools =
    "Process tools require internal tool service access.";
inline constexpr std::string_view process_tools_need_file_access = "Process tools require file access service access.";
inline constexpr std::string_view process_tools_need_attachments =
    "Process tools require message attachment service access.";
inline constexpr std::string_view process_tools_need_skills = "Process tools require skill service access.";
inline constexpr std::string_view process_tools_need_run_registry = "Process tools require run registry access.";
inline constexpr std::string_view process_tools_need_event_hub = "Process tools require event hub access.";
inline constexpr std::string_view process_tool_summary = "Executed internal process tool.";

// The run's own services as one tool runtime (with a model service of its
// own), or the refusal naming the first one it lacks.
std::expected<turn::ToolRuntime, std::string> require_process_tool_services(const OrchestratorRun& run);

// One call of a process tool: the tool-result record with the summary
// above, or the error text of the refusal or of the tool.
tools::BuiltinHandlerResult handle_process_tool(OrchestratorRun& run, std::string_view tool_id,
                                                std::string_view tool_name, nlohmann::json arguments);

}  // namespace morvane::orchestrator
