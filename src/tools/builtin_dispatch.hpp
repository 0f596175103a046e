#pragma once

// The one entry of every built-in tool call ("internal." ids): routes the call
// by id to its family, checks that the run carries the service the family
// needs, wraps the output into the tool-result record and records the call in
// the run's session state. The handlers of families that live above this
// area are handed in, bound to the run by its owner; a family whose handler
// is not handed in answers like an id no route takes.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/run_session_state.hpp"
#include "file_access/file_access_context.hpp"
#include "file_access/temporary_file_access_grant.hpp"
#include "file_access/workspace_patch.hpp"
#include "tools/capability_catalog.hpp"
#include "utils/async/cancellation_token.hpp"
#include "workspace/message_attachment_service.hpp"
#include "workspace/workspace_logical_path.hpp"

namespace morvane::tools {

// The complete set of refusals for a missing service of the run.
inline constexpr std::string_view file_navigation_unavailable = "File navigation tools are unavailable in this run.";
inline constexpr std::string_view workspace_files_unavailable = "Workspace file tools are unavailable in this run.";
inline constexpr std::string_view image_tools_unavailable = "Image tools are unavailable without file access service.";
inline constexpr std::string_view code_workspace_unavailable = "Code workspace tools are unavailable in this run.";
inline constexpr std::string_view trigger_tools_unavailable = "Trigger tools are unavailable without database access.";
inline constexpr std::string_view connected_tools_unavailable =
    "Connected internal tools are unavailable without database access.";

inline constexpr std::string_view read_skill_requires_id = "read_skill requires id";
inline constexpr std::string_view files_search_requires_query = "internal.files.search requires query.";
// Filled with the tool name, then the tool id.
inline constexpr std::string_view internal_tool_not_implemented =
    "Internal tool '{}' ({}) is not implemented in the rewritten engine.";

inline constexpr std::string_view capability_search_next_action =
    "Follow each returned invocation route: call nativeTool directly, or use invoke_tool with capabilityId and "
    "schema-matching arguments. Read selected skill instructions with internal_read_skill.";

// What a family handler that builds its own record answers: the run's
// transition note and the record.
struct BuiltinHandlerOutcome {
  std::string summary;
  nlohmann::json record;
};
using BuiltinHandlerResult = std::expected<BuiltinHandlerOutcome, std::string>;
using BuiltinToolOutput = std::expected<nlohmann::json, std::string>;

// (tool id, tool name, arguments).
using BuiltinFamilyHandler =
    std::function<BuiltinHandlerResult(std::string_view tool_id, std::string_view tool_name, nlohmann::json arguments)>;

// One page of the capability search.
struct CapabilitySearchPage {
  nlohmann::json skills = nlohmann::json::array();
  nlohmann::json capabilities = nlohmann::json::array();
  nlohmann::json agents = nlohmann::json::array();
  std::optional<std::string> next_cursor;
};

struct BuiltinToolHandlers {
  // Families that build their own records.
  BuiltinFamilyHandler archives;
  BuiltinFamilyHandler office;
  BuiltinFamilyHandler pdf;
  BuiltinFamilyHandler processes;
  BuiltinFamilyHandler delegation;
  // The skill's JSON object, or why it cannot be read.
  std::function<BuiltinToolOutput(const std::string& skill_id)> read_skill;
  std::function<std::expected<CapabilitySearchPage, std::string>(const std::vector<std::string>& terms,
                                                                 const std::optional<std::string>& cursor)>
      search_capabilities;
  // Handed copies of the run's file access and temporary grants; answers an
  // object with a boolean "ok" and an "operation" text.
  std::function<BuiltinToolOutput(file_access::FileAccessContext context, std::string_view tool_id,
                                  nlohmann::json arguments,
                                  std::vector<file_access::TemporaryFileAccessGrant> grants)>
      workspace;
  std::function<BuiltinToolOutput(const file_access::FileAccessContext& context,
                                  const std::vector<file_access::TemporaryFileAccessGrant>& grants,
                                  const nlohmann::json& arguments)>
      images;
  // Bound to the run's database handle (and launch context for triggers).
  std::function<BuiltinToolOutput(std::string_view tool_id, nlohmann::json arguments)> triggers;
  std::function<BuiltinToolOutput(std::string_view tool_id, nlohmann::json arguments)> connected;
  std::function<BuiltinToolOutput(nlohmann::json arguments)> browser;
};

// The run as the dispatcher sees it; the services are borrowed for the call.
struct BuiltinToolRun {
  records::RunSessionState& state;
  workspace::WorkspaceRunIds workspace_ids;
  const file_access::FileAccessContext* file_access = nullptr;
  const workspace::MessageAttachmentService* workspace = nullptr;
  bool has_database = false;
  BuiltinToolHandlers handlers;
  // The run's token: long walks end early once the run is stopped.
  const async::CancellationToken* cancel = nullptr;
};

// The tool-result record, or the error text of a failed call. On success
// the session state gets lastToolId, lastToolArguments (the arguments
// themselves), lastTransitionNote and, for the working-task tool, activeTask;
// a failed call leaves it untouched.
std::expected<nlohmann::json, std::string> dispatch_internal_tool(BuiltinToolRun& run, std::string_view tool_id,
                                                                  std::string_view tool_name,
                                                                  nlohmann::json arguments);

// The tool-result record of an internal tool call.
nlohmann::json internal_tool_record(std::string_view tool_id, std::string_view tool_name, std::string_view effect,
                                    nlohmann::json arguments, bool ok, std::string summary, nlohmann::json output);

// The sources of the families whose handler is bound: a family is offered
// to the model only once a call of it can run. Files and workspace tools are
// served by the dispatcher itself.
BuiltinToolSources bound_builtin_sources(BuiltinToolSources sources, const BuiltinToolHandlers& handlers);

bool is_pdf_tool(std::string_view tool_id);
bool is_office_tool(std::string_view tool_id);

// Whether a parsed patch deletes a file.
bool patch_deletes_files(const std::vector<file_access::PatchOperation>& operations);

}  // namespace morvane::tools
