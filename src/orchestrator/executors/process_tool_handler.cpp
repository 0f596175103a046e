/*
 * Checks that a run has what a process tool needs, then hands the call to the callable the run
 * carries for it. The services are first bundled into a tool runtime, which goes to that callable
 * with the database, the frontend sender and the arguments. Its output is wrapped into a record;
 * its error is returned as text.
 */
#include "orchestrator/executors/process_tool_handler.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "tools/process_tools.hpp"
#include "tools/tool_result.hpp"

namespace morvane::orchestrator {

std::expected<turn::ToolRuntime, std::string> require_process_tool_services(const OrchestratorRun& run) {
  const ToolServices& services = run.tool_services;
  const auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  if (!services.connections.a2a_list) return refuse(process_tools_need_a2a_service);
  if (!services.a2a) return refuse(process_tools_need_a2a_runtime);
  if (!services.connections.mcp_list) return refuse(process_tools_need_mcp_service);
  if (!services.mcp) return refuse(process_tools_need_mcp_runtime);
  if (!services.builtins) return refuse(process_tools_need_internal_tools);
  if (!run.file_access_context) return refuse(process_tools_need_file_access);
  if (!run.workspace_access) return refuse(process_tools_need_attachments);
  if (!services.skills) return refuse(process_tools_need_skills);
  if (!services.processes) return refuse(process_tools_need_run_registry);
  if (!services.event_hub) return refuse(process_tools_need_event_hub);
  // The checks above must come first, since several members are dereferenced here. The process
  // callable is not part of the runtime, but is checked there too because the handler calls it
  // next.
  return turn::build_tool_runtime(services.connections, services.a2a, services.mcp, *services.builtins,
                                  *run.file_access_context, *run.workspace_access, services.skills,
                                  *services.event_hub);
}

tools::BuiltinHandlerResult handle_process_tool(OrchestratorRun& run, std::string_view tool_id,
                                                std::string_view tool_name, nlohmann::json arguments) {
  // The dispatcher routes only the five ids here.
  if (!tools::is_process_tool_id(tool_id))
    throw std::logic_error(fmt::format("capability family routing mismatch: '{}' is not a process tool", tool_id));
  // Storage is checked here because the runtime is built without it, yet the call below
  // dereferences it.
  if (!run.tool_services.storage) return std::unexpected(std::string(process_tools_need_database));
  auto runtime = require_process_tool_services(run);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  // The arguments are passed without a move, since the record still needs them afterwards.
  auto output = run.tool_services.processes(*run.tool_services.storage, run.stream_senders.emit_frontend, *runtime,
                                            tool_id, arguments);
  if (!output) return std::unexpected(std::move(output.error()));
  const std::string summary(process_tool_summary);
  // Failures have already returned, so the record is marked ok. Its summary is the fixed text,
  // whatever the output contains.
  return tools::BuiltinHandlerOutcome{
      .summary = summary,
      .record = tools::internal_tool_record(tool_id, tool_name, tools::process_tool_effect(tool_id),
                                            std::move(arguments), true, summary,
                                            tools::tool_result_from_output(std::move(*output), false))};
}

}  // namespace morvane::orchestrator
