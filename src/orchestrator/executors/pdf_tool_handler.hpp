#pragma once

// The PDF tools of a run: reading tools answer from the engine (or from an
// identical read earlier in the same turn), writing tools store a new PDF in
// the run's workspace.

#include <string_view>

#include <nlohmann/json.hpp>

#include "file_access/pinned_paths.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "tools/builtin_dispatch.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view pdf_tools_unavailable_text = "PDF tools are unavailable without file access service.";
inline constexpr std::string_view pdf_output_needs_workspace_text = "PDF output requires managed workspace access.";
inline constexpr std::string_view pdf_argument_required_text = "Argument '{}' is required.";
inline constexpr std::string_view pdf_created_text = "Created PDF with {} page(s).";

tools::BuiltinHandlerResult handle_pdf_tool(OrchestratorRun& run, std::string_view tool_id, std::string_view tool_name,
                                            nlohmann::json arguments);

// {"version": "pdf-read-v1", "tool", "arguments" (with the resolved path),
// "sha256"} of a read of that file; reads the whole file.
std::expected<nlohmann::json, std::string> pdf_read_identity(const nlohmann::json& normalized,
                                                             std::string_view tool_id, const std::string& resolved_path,
                                                             const file_access::PinnedPaths& pins);

}  // namespace morvane::orchestrator
