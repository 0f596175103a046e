/*
 * Builds the bundle of services that tool-running turns share and derives from it what a single
 * run needs: the services its tools execute with, the inputs of its capability catalog, or a copy
 * with other file access for a process node. The deriving functions take the bundle as const and
 * fill new objects. The file access context sits in two places, in the bundle and in its
 * attachment service, and both node functions end by making the two equal.
 */
#include "orchestrator/turn/tool_runtime.hpp"

#include "file_access/process_node_access.hpp"
#include "orchestrator/executors/builtin_tool_handler.hpp"

namespace morvane::orchestrator::turn {

std::expected<ToolRuntime, std::string> build_tool_runtime(tools::ConnectionLists connections,
                                                           tools::A2aRuntimeHandle a2a, tools::McpRuntimeHandle mcp,
                                                           tools::BuiltinToolSources builtins,
                                                           file_access::FileAccessContext file_access,
                                                           workspace::MessageAttachmentService attachments,
                                                           std::shared_ptr<const SkillSource> skills,
                                                           events::EventHub event_hub) {
  auto service = model::model_service_new();
  if (!service) return std::unexpected(std::move(service.error()));
  // The values follow the member order of ToolRuntime. The catalog memo is not listed, so its
  // default initializer makes a new one, which later copies share through the pointer.
  return ToolRuntime{std::move(connections), std::move(a2a),         std::move(mcp),
                     offered_builtin_sources(std::move(builtins)), std::move(file_access), std::move(attachments),
                     std::move(skills),      std::move(event_hub),   std::move(*service)};
}

ToolServices run_tool_services(const ToolRuntime& runtime, db::DbHandle storage) {
  ToolServices services;
  services.mcp = runtime.mcp;
  services.a2a = runtime.a2a;
  services.connections = runtime.connections;
  services.builtins = runtime.builtins;
  services.skills = runtime.skills;
  services.storage = std::move(storage);
  services.event_hub = runtime.event_hub;
  services.builtin = builtin_tool_handler();
  return services;
}

tools::CatalogInputs run_catalog_inputs(const ToolRuntime& runtime, const chat::NormalizedRunConfig& config,
                                        const settings::SettingsSnapshot* snapshot) {
  tools::CatalogInputs inputs;
  inputs.lists = runtime.connections;
  inputs.mcp = runtime.mcp;
  inputs.a2a = runtime.a2a;
  inputs.builtins = runtime.builtins;
  inputs.filters = {.mcp_filter = config.mcp_filter, .a2a_filter = config.a2a_filter,
                    .skill_filter = config.skill_filter};
  if (snapshot) inputs.document_tools = snapshot->document_tools;
  return inputs;
}

ToolRuntime node_file_access_context_for_entries(const ToolRuntime& runtime,
                                                 const std::vector<file_access::ProcessFileAccessEntry>& entries) {
  ToolRuntime copy = runtime;
  file_access::add_read_only_node_entries(copy.file_access, entries);
  // The attachment service keeps a context of its own; without this line it would still hold the
  // entries from before.
  copy.attachments.file_access = copy.file_access;
  return copy;
}

std::expected<ToolRuntime, std::string> node_file_access_context(
    const ToolRuntime& runtime, const std::optional<std::vector<file_access::ProcessFileAccessEntry>>& node_entries) {
  ToolRuntime copy = runtime;
  // This replaces the entries instead of adding to them, so a node without a list ends with none,
  // whatever the runtime held.
  copy.file_access.node_entries = node_entries.value_or(std::vector<file_access::ProcessFileAccessEntry>{});
  // Checked before the attachment service gets its copy, so that copy is taken from a context that
  // passed.
  if (auto resolved = file_access::resolve_process_node_access(copy.file_access); !resolved)
    return std::unexpected(std::move(resolved.error()));
  copy.attachments.file_access = copy.file_access;
  return copy;
}

}  // namespace morvane::orchestrator::turn
