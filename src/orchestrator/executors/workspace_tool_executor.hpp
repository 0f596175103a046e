#pragma once

// The executor of the workspace file tools: each call goes to the run's
// managed workspace (logical paths) or to an approved local folder (absolute
// paths); apply_patch may touch both and reports the conversation's files it
// wrote as attachments.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orchestrator/orchestrator_run.hpp"
#include "file_access/local_files/patch_local_file.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view workspace_unavailable_text = "Workspace tools are unavailable in this run.";
inline constexpr std::string_view managed_path_unsupported_text =
    "Managed workspace path '{}' is not yet supported by this operation.";
inline constexpr std::string_view unsupported_workspace_tool_text = "Unsupported workspace tool '{}'.";
inline constexpr std::string_view patch_file_requires_replacements_text =
    "internal.workspace.patch_file requires replacements.";
inline constexpr std::string_view invalid_replacements_text = "Invalid replacements: {}";

std::expected<nlohmann::json, std::string> run_workspace_tool(
    OrchestratorRun& run, const file_access::FileAccessContext& context, std::string_view tool_id,
    const nlohmann::json& arguments, const std::vector<file_access::TemporaryFileAccessGrant>& temporary_grants);

std::expected<std::vector<file_access::CodeReplacement>, std::string> parse_code_replacements(
    const nlohmann::json& value);

// An absolute path for one path of a patch: a logical path resolved in the
// workspace, a local one checked against the approved folders.
std::expected<std::filesystem::path, std::string> resolve_patch_target_path(
    const OrchestratorRun& run, const file_access::FileAccessContext& context, std::string_view path, bool existing,
    const std::vector<file_access::TemporaryFileAccessGrant>& temporary_grants);

}  // namespace morvane::orchestrator
