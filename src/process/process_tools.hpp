#pragma once

// The work of the process tools: search the library, show one board,
// create or replace a board and publish it at once, start a run in a hidden
// thread. Every call blocks on storage: run it where a tool call may block.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db_handle.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "process/process_runner.hpp"
#include "records/process/process_board.hpp"

namespace morvane::process {

inline constexpr const char* kSearchNeedsWord = "internal.processes.search requires at least one non-empty word.";
inline constexpr const char* kUnsupportedProcessTool = "Unsupported process tool '{}'.";
inline constexpr const char* kRunNeedsApplication = "internal.processes.run requires an active application runtime.";
inline constexpr const char* kToolFilterMode = "Node '{}' {}.mode must be 'whitelist' or 'blacklist', got '{}'.";
inline constexpr std::uint64_t kDefaultSearchResults = 10;
inline constexpr std::uint64_t kMaxSearchResults = 50;

// {"query", "maxResults", "results"}: the processes holding any of the
// words, best first.
std::expected<nlohmann::json, std::string> search_processes_tool(const db::DbHandle& db,
                                                                 const nlohmann::json& arguments);

// The draft's metadata with the draft's board or one published version's,
// each process node's capability settings and the fixed schema guide.
std::expected<nlohmann::json, std::string> get_process_details_tool(const db::DbHandle& db,
                                                                    const nlohmann::json& arguments);

// The publishing check, then every filter mode of a node with agent
// settings written exactly "whitelist" or "blacklist".
std::optional<std::string> validate_board_and_filter_modes(const records::ProcessBoardSnapshot& board);

// One call of the five tools. `context` is the runner a started run uses:
// its database and tool services are the calling run's. `app` empty: the
// call comes from no application, and no run can be started.
// `process_run_id`: the process run whose node makes the call; a run it
// starts counts in that run's tree.
std::expected<nlohmann::json, std::string> process_tool_dispatch(
    const ProcessRunner& context, const RunEmit& app, std::string_view tool_id, const nlohmann::json& arguments,
    const std::optional<std::string>& process_run_id = std::nullopt);

// The dispatch a run of `owner`'s binds: each call works with a copy of
// the owner holding the calling run's database and tool services.
orchestrator::ProcessToolDispatch bound_process_tools(ProcessRunner owner,
                                                      std::optional<std::string> process_run_id = std::nullopt);

}  // namespace morvane::process
