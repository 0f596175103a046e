#pragma once

// The long-lived services a run that executes tools needs, whoever drives
// it: built once by each owner and copied into every run it starts. A copy
// shares every service; only its file access context (and the attachment
// service's copy of it) is its own, so that a process node can narrow it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/run_config_storage.hpp"
#include "events/event_hub.hpp"
#include "orchestrator/executors/skill_source.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/process_file_access_entry.hpp"
#include "model/service/model_service.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "settings/settings_snapshot.hpp"
#include "tools/capability_catalog.hpp"
#include "tools/tool_runtimes.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::orchestrator::turn {

struct ToolRuntime {
  tools::ConnectionLists connections;  // the stored MCP servers and remote agents
  tools::A2aRuntimeHandle a2a;
  tools::McpRuntimeHandle mcp;
  tools::BuiltinToolSources builtins;  // the internal tool connections' families
  file_access::FileAccessContext file_access;
  workspace::MessageAttachmentService attachments;
  std::shared_ptr<const SkillSource> skills;
  events::EventHub event_hub;
  model::ModelService model_service;  // its own, for nested model calls
  // The catalog runs of this runtime start with, kept while its parts stay
  // the same; copies of the runtime share it.
  std::shared_ptr<tools::CatalogMemo> catalogs = std::make_shared<tools::CatalogMemo>();
};

// Takes over the handles and makes the runtime's model service; the model
// service's text when it cannot be made.
std::expected<ToolRuntime, std::string> build_tool_runtime(tools::ConnectionLists connections,
                                                           tools::A2aRuntimeHandle a2a, tools::McpRuntimeHandle mcp,
                                                           tools::BuiltinToolSources builtins,
                                                           file_access::FileAccessContext file_access,
                                                           workspace::MessageAttachmentService attachments,
                                                           std::shared_ptr<const SkillSource> skills,
                                                           events::EventHub event_hub);

// The services a run of this runtime executes tools with: the runtime's own
// handles, the database and this program's built-in dispatcher. The owner
// adds its connected tools and process tools.
ToolServices run_tool_services(const ToolRuntime& runtime, db::DbHandle storage);

// What a run's capability catalog is built from: the runtime's lists and
// families under the run's filters, with the settings' document tools when
// settings are given.
tools::CatalogInputs run_catalog_inputs(const ToolRuntime& runtime, const chat::NormalizedRunConfig& config,
                                        const settings::SettingsSnapshot* snapshot);

// A copy whose file access holds the process run's read-only entries too
// (each once; entries with full access are left out).
ToolRuntime node_file_access_context_for_entries(const ToolRuntime& runtime,
                                                 const std::vector<file_access::ProcessFileAccessEntry>& entries);

// A copy whose node entries are the node's own list (none without one),
// checked against the current grants and policies.
std::expected<ToolRuntime, std::string> node_file_access_context(
    const ToolRuntime& runtime, const std::optional<std::vector<file_access::ProcessFileAccessEntry>>& node_entries);

}  // namespace morvane::orchestrator::turn
