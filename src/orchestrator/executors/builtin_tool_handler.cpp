#include "orchestrator/executors/builtin_tool_handler.hpp"

#include "orchestrator/executors/capability_search.hpp"
#include "orchestrator/executors/skill_reader.hpp"
#include "orchestrator/executors/workspace_tool_executor.hpp"
#include "tools/builtin_dispatch.hpp"

namespace morvane::orchestrator {

BuiltinToolHandler builtin_tool_handler() {
  return [](OrchestratorRun& run, const tools::ToolDescriptor& descriptor,
            const nlohmann::json& arguments) -> std::expected<nlohmann::json, std::string> {
    tools::BuiltinToolHandlers handlers;
    handlers.workspace = [&run](file_access::FileAccessContext context, std::string_view tool_id,
                                nlohmann::json call_arguments,
                                std::vector<file_access::TemporaryFileAccessGrant> grants) {
      return run_workspace_tool(run, context, tool_id, call_arguments, grants);
    };
    handlers.search_capabilities = [&run](const std::vector<std::string>& terms,
                                          const std::optional<std::string>& cursor) {
      return search_capabilities(run, terms, cursor);
    };
    handlers.read_skill = [&run](const std::string& skill_id) { return read_visible_skill(run, skill_id); };
    if (run.tool_services.connected) {
      handlers.connected = [&run](std::string_view tool_id, nlohmann::json call_arguments) {
        return run.tool_services.connected(tool_id, call_arguments);
      };
    }
    tools::BuiltinToolRun builtin{
        .state = run.session_state,
        .workspace_ids = {.conversation_id = run.conversation_id, .process_id = run.process_run_id},
        .file_access = run.file_access_context ? &*run.file_access_context : nullptr,
        .workspace = run.workspace_access ? &*run.workspace_access : nullptr,
        .has_database = run.tool_services.storage.has_value(),
        .handlers = std::move(handlers),
    };
    return tools::dispatch_internal_tool(builtin, descriptor.id, descriptor.name, arguments);
  };
}

}  // namespace morvane::orchestrator
