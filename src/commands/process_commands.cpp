#include "commands/process_commands.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "process/process_edit_batch.hpp"
#include "process/process_library.hpp"
#include "process/process_run_lists.hpp"
#include "records/process/process_inputs.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

void register_process_commands(app::CommandTable& table) {
  table.add(pool_command(
      "list_process_groups", [](AppState state) { return process::list_process_groups_op(state.storage); }, state_arg));
  table.add(pool_command(
      "create_process_group",
      [](records::ProcessGroupCreateInput input, AppState state) {
        return process::create_process_group_op(state.storage, input.name);
      },
      page_arg<records::ProcessGroupCreateInput>("input"), state_arg));
  table.add(pool_command(
      "rename_process_group",
      [](records::ProcessGroupRenameInput input, AppState state) {
        return process::rename_process_group_op(state.storage, input.id, input.name);
      },
      page_arg<records::ProcessGroupRenameInput>("input"), state_arg));
  table.add(pool_command(
      "delete_process_group",
      [](std::string id, AppState state) { return process::delete_process_group_op(state.storage, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "list_processes", [](AppState state) { return process::list_processes_op(state.storage); }, state_arg));
  table.add(pool_command(
      "list_process_picker_items", [](AppState state) { return process::list_process_picker_items_op(state.storage); },
      state_arg));
  table.add(pool_command(
      "get_process_draft", [](std::string id, AppState state) { return process::load_process_draft(state.storage, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "create_process_draft",
      [](records::ProcessDraftUpsert input, AppState state) {
        return process::create_process_draft_op(state.storage, std::move(input));
      },
      page_arg<records::ProcessDraftUpsert>("input"), state_arg));
  table.add(pool_command(
      "save_process_version",
      [](std::string id, AppState state) { return process::publish_process_draft_op(state.storage, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "duplicate_process",
      [](records::DuplicateProcessInput input, AppState state) {
        return process::duplicate_process_op(state.storage, std::move(input));
      },
      page_arg<records::DuplicateProcessInput>("input"), state_arg));
  table.add(pool_command(
      "archive_process", [](std::string id, AppState state) { return process::archive_process_op(state.storage, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "list_process_versions",
      [](std::string process_id, AppState state) { return process::list_process_versions_op(state.storage, process_id); },
      page_arg<std::string>("processId"), state_arg));
  table.add(pool_command(
      "get_process_version",
      [](std::string process_id, std::string version, AppState state) {
        return process::load_process_version(state.storage, process_id, version);
      },
      page_arg<std::string>("processId"), page_arg<std::string>("version"), state_arg));
  table.add(pool_command(
      "apply_process_edits",
      [](records::ProcessEditRequest request, AppState state) {
        return process::apply_process_edit_batch(state.storage, request);
      },
      page_arg<records::ProcessEditRequest>("request"), state_arg));
  table.add(pool_command(
      "list_process_runs", [](AppState state) { return process::list_process_runs_op(state.storage); }, state_arg));
  table.add(pool_command(
      "list_process_runs_for_thread",
      [](std::string workspace_thread_id, AppState state) {
        return process::list_process_runs_for_thread_op(state.storage, workspace_thread_id);
      },
      page_arg<std::string>("workspaceThreadId"), state_arg));
}

}  // namespace morvane::commands
