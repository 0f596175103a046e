#pragma once

// Whether one resolved tool call may run at once or waits for the user: the
// local files it reads, writes or deletes must be granted, and a tool whose
// effect changes something needs consent unless the run allows it.

#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/orchestrator_run.hpp"
#include "records/queued_tool_call.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view apply_patch_requires_patch = "apply_patch requires patch.";

// "folder" for the folder tools of the workspace, else "file".
std::string_view workspace_tool_target_kind(std::string_view tool_id);

// Marks the call for approval when it needs one; fails with the file access
// service's text for a path it refuses outright.
std::expected<void, std::string> resolve_tool_call_access(const OrchestratorRun& run,
                                                          const tools::ToolDescriptor& tool,
                                                          records::QueuedToolCall& call);

}  // namespace morvane::orchestrator::turn
