/*
 * Routes a process tool call by its id, and does the work of creating, updating and running a
 * process. Create and update share one path that checks the board, stores the draft, publishes it
 * and answers with the published board. Running launches the process in a hidden thread and
 * answers from the run record that the launch returns. For use inside a run, the dispatch is
 * wrapped in a callable that puts the calling run's database and tool services into its own copy
 * of the runner. Errors from parsing, checks and storage are passed on as text.
 */
#include <fmt/format.h>

#include "orchestrator/turn/tool_runtime.hpp"
#include "process/board_checks.hpp"
#include "process/detail/runner_parts.hpp"
#include "orchestrator/turn/json_values.hpp"
#include "process/process_library.hpp"
#include "process/process_tools.hpp"
#include "records/process/process_inputs.hpp"
#include "tools/process_tools.hpp"
#include "utils/json/codec.hpp"

namespace morvane::process {

namespace {

// An empty result means the mode is fine. The comparison is exact, so "Whitelist" on node n1
// gives: Node 'n1' mcpConfig.mode must be 'whitelist' or 'blacklist', got 'Whitelist'.
std::optional<std::string> check_filter_mode(const records::FlowNodeRecord& node, std::string_view setting,
                                             const model::AgentConfigRecord& config) {
  if (config.mode == "whitelist" || config.mode == "blacklist") return std::nullopt;
  // With fmt::runtime the template is not checked at compile time: one with more placeholders than
  // the three arguments here would throw when the message is built.
  return fmt::format(fmt::runtime(kToolFilterMode), node.id, setting, config.mode);
}

// Title, preview and group come from the draft, but the board comes from the version, so the
// caller sees what was published.
nlohmann::json published_board(const records::ProcessDraftRecord& draft, const records::ProcessVersionRecord& version) {
  return {{"processId", draft.id},
          {"title", draft.title},
          {"preview", draft.preview},
          {"groupId", orchestrator::turn::json_or_null(draft.group_id)},
          {"publishedVersion", version.version},
          {"publishedAt", version.published_at},
          {"snapshot", morvane::json::to_json_value(version.snapshot)}};
}

// Stores the board with `store`, then publishes what the draft holds.
template <class Store>
std::expected<nlohmann::json, std::string> store_and_publish(const db::DbHandle& db,
                                                             const records::ProcessBoardSnapshot& board,
                                                             Store&& store) {
  // Must stay ahead of the store call, so that a refused board leaves the draft as it was.
  if (auto invalid = validate_board_and_filter_modes(board)) return std::unexpected(std::move(*invalid));
  auto draft = store();
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The id is taken from the stored draft, because a new process has none until `store` has
  // returned.
  auto version = publish_process_draft_op(db, draft->id);
  if (!version) return std::unexpected(std::move(version.error()));
  return published_board(*draft, *version);
}

std::expected<nlohmann::json, std::string> create_process(const db::DbHandle& db, const nlohmann::json& arguments) {
  auto args = morvane::json::from_json_value<records::CreateArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // The lambda holds `args` by reference, which works because store_and_publish calls it before
  // returning.
  return store_and_publish(db, args->snapshot, [&] {
    // No id asks for a new draft; update_process differs in passing the id of an existing one.
    return create_process_draft_op(db, records::ProcessDraftUpsert{
                                           .id = std::nullopt,
                                           .group_id = args->group_id,
                                           .title = args->title,
                                           .snapshot = args->snapshot,
                                       });
  });
}

std::expected<nlohmann::json, std::string> update_process(const db::DbHandle& db, const nlohmann::json& arguments) {
  auto args = morvane::json::from_json_value<records::UpdateArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  return store_and_publish(db, args->snapshot, [&] {
    return save_process_draft_op(db, records::ProcessDraftUpsert{
                                         .id = args->process_id,
                                         .group_id = args->group_id,
                                         .title = args->title,
                                         .snapshot = args->snapshot,
                                     });
  });
}

std::expected<nlohmann::json, std::string> run_process(const ProcessRunner& context, const RunEmit& app,
                                                       const nlohmann::json& arguments,
                                                       const std::optional<std::string>& process_run_id) {
  // Stays empty when the call does not come from a process run; the new run then has no parent to
  // be counted under.
  std::optional<ParentRunLink> parent;
  if (process_run_id)
    parent = ParentRunLink{.run_id = *process_run_id, .too_deep = kRunToolNestingLimit, .too_many = kRunToolTreeLimit};
  auto args = morvane::json::from_json_value<records::ProcessIdArgs>(arguments);
  if (!args) return std::unexpected(std::move(args.error()));
  // Checked before the launch, so a refused call creates no hidden thread.
  if (!app) return std::unexpected(std::string(kRunNeedsApplication));
  auto launched =
      detail::launch_in_hidden_thread(context, detail::ThreadNaming::TitleOrPlaceholder, [&](const std::string& thread) {
        // The tool takes only a process id and a version, so the run begins without start input
        // values or a trigger event.
        return launch_process_run(context, app,
                                  records::StartProcessRunInput{.workspace_thread_id = thread,
                                                                .process_id = args->process_id,
                                                                .process_version = args->version,
                                                                .start_input_values = std::nullopt,
                                                                .trigger_event_id = std::nullopt},
                                  RunSeeds{}, parent);
      });
  if (!launched) return std::unexpected(std::move(launched.error()));
  // `second` is what the lambda returned. The reference points into `launched`, which must live
  // until the answer is built.
  const records::ProcessRunRecord& run = launched->second.run;
  // Status and summary are those in the launch's record; nothing here reads the run again, so a
  // caller who needs its later state must look it up by the run id.
  return nlohmann::json{{"runId", run.id},      {"processId", run.process_id}, {"processVersion", run.process_version},
                        {"status", run.status}, {"summary", run.summary},      {"threadId", run.workspace_thread_id}};
}

}  // namespace

// Reports one problem at a time: first the board check, then the nodes in board order, each in the
// order mcpConfig, a2aConfig, skillConfig. A board with two wrong modes needs two rounds to show
// both.
std::optional<std::string> validate_board_and_filter_modes(const records::ProcessBoardSnapshot& board) {
  if (auto invalid = validate_process_board(board)) return invalid;
  for (const auto& node : board.nodes) {
    // Nodes without agent settings have no filter modes to check.
    if (!node.process_settings) continue;
    const auto& settings = *node.process_settings;
    if (auto bad = check_filter_mode(node, "mcpConfig", settings.mcp_config)) return bad;
    if (auto bad = check_filter_mode(node, "a2aConfig", settings.a2a_config)) return bad;
    if (auto bad = check_filter_mode(node, "skillConfig", settings.skill_config)) return bad;
  }
  return std::nullopt;
}

std::expected<nlohmann::json, std::string> process_tool_dispatch(const ProcessRunner& context, const RunEmit& app,
                                                                 std::string_view tool_id,
                                                                 const nlohmann::json& arguments,
                                                                 const std::optional<std::string>& process_run_id) {
  // Only the run tool uses `app` and the process run id; the other four need just the database and
  // so work with an empty `app`.
  if (tool_id == tools::process_search_tool_id) return search_processes_tool(context.db, arguments);
  if (tool_id == tools::process_details_tool_id) return get_process_details_tool(context.db, arguments);
  if (tool_id == tools::process_create_tool_id) return create_process(context.db, arguments);
  if (tool_id == tools::process_update_tool_id) return update_process(context.db, arguments);
  if (tool_id == tools::process_run_tool_id) return run_process(context, app, arguments, process_run_id);
  return std::unexpected(fmt::format(fmt::runtime(kUnsupportedProcessTool), tool_id));
}

// The runner and the run id are captured by value, so the returned callable may outlive the
// objects it was made from.
orchestrator::ProcessToolDispatch bound_process_tools(ProcessRunner owner, std::optional<std::string> process_run_id) {
  return [owner = std::move(owner), process_run_id = std::move(process_run_id)](
             const db::DbHandle& db, const RunEmit& app, const orchestrator::turn::ToolRuntime& tools,
             std::string_view tool_id, nlohmann::json arguments) {
    // A fresh copy for each call keeps one call's database and tools from showing up in another's,
    // and leaves the captured owner unchanged.
    ProcessRunner context = owner;
    context.db = db;
    // `tools` is only a reference for the length of the call. The shared copy lives as long as
    // anything holds this runner's pointer to it.
    context.tools = std::make_shared<const orchestrator::turn::ToolRuntime>(tools);
    return process_tool_dispatch(context, app, tool_id, arguments, process_run_id);
  };
}

}  // namespace morvane::process
