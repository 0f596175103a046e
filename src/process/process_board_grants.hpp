#pragma once

// A board that an agent stores through the process tools is published at
// once, and its nodes' file access and auto-allowed ids then apply without
// another prompt: a create or update call whose board grants more than the
// stored draft waits for the user, even where the tool is auto-allowed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "records/queued_tool_call.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::process {

// Filled with the grants, joined by ", ".
inline constexpr const char* kBoardGrantsNote = "The board grants what the stored process does not: {}.";
// Kind, path, access ("read_only" or "full").
inline constexpr const char* kAddedFileAccess = "{} '{}' with {} access";
inline constexpr const char* kAddedWriteId = "auto-allowed write id '{}'";
inline constexpr const char* kAddedDestructiveId = "auto-allowed destructive id '{}'";

// The note naming what the call's board grants beyond the stored draft of
// the same process (beyond nothing for a create), node by node; none for
// other tools, for a board that adds nothing and for arguments the tool
// itself refuses. A draft that cannot be read counts as holding nothing.
std::optional<std::string> added_board_grants(const db::DbHandle& db, std::string_view tool_id,
                                              const nlohmann::json& arguments);

// The run's access resolution, then the approval of a board that adds
// grants, with the note that names them.
std::expected<void, std::string> resolve_call_access_with_board_grants(const orchestrator::OrchestratorRun& run,
                                                                      const tools::ToolDescriptor& tool,
                                                                      records::QueuedToolCall& call);

}  // namespace morvane::process
