/*
 * Binds the page's process commands to the process library, the process runner and the enterprise
 * connection. Library commands work on the storage of the call's AppState, while those that start
 * or steer a run first get the runner through runner_of and hand it an emitter made from the
 * call's AppHandle. Failures travel back as the text inside std::expected. Two commands need
 * several steps with the enterprise, so they have helper functions instead of a plain forwarding
 * lambda.
 */
#include "commands/process_commands.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "app/emit_event.hpp"
#include "app/usage_upload_task.hpp"
#include "process/process_edit_batch.hpp"
#include "process/process_library.hpp"
#include "process/process_run_lists.hpp"
#include "process/process_runner.hpp"
#include "process/quality_node_step.hpp"
#include "process/run_reads.hpp"
#include "records/process/process_inputs.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

namespace {

using app::AppHandle;

// Answer of the run commands when the application state holds no runner.
inline constexpr const char* kRunnerUnavailable = "The process runner is not available.";
inline constexpr const char* kSaveBeforePublishing = "Save the process locally before publishing it to enterprise.";
inline constexpr const char* kDraftIdRequired = "Process draft id is required";
inline constexpr const char* kNotEnterpriseDraft = "Only an enterprise-managed draft can use this snapshot boundary";

// Sends the saved version that the draft names as current, not the draft itself. If
// current_published_version is "3" and the draft was edited afterwards, version "3" is what goes
// out and the later edits stay behind. The local checks come first, so the enterprise is contacted
// only once there is a version record to send.
std::expected<records::ProcessVersionRecord, std::string> publish_process_to_enterprise(const AppState& state,
                                                                                       const std::string& id) {
  auto draft = process::load_process_draft(state.storage, id);
  // The error is wrapped anew because the draft's expected has another value type; the version
  // below has the function's own result type and can be returned as it is.
  if (!draft) return std::unexpected(std::move(draft.error()));
  if (!draft->current_published_version) return std::unexpected(std::string(kSaveBeforePublishing));
  auto version = process::load_process_version(state.storage, id, *draft->current_published_version);
  if (!version) return version;
  if (auto published = state.enterprise.publish_process(*version); !published)
    return std::unexpected(std::move(published.error()));
  // The page gets the record that was sent, as loaded from local storage, not an answer of the
  // enterprise.
  return version;
}

// Saves into a draft that the enterprise manages, after checks that run from local to remote: the
// id, the stored draft, its management fields, then the publisher connection. Nothing is written
// unless all of them pass.
std::expected<records::ProcessDraftRecord, std::string> save_enterprise_process_draft(const AppState& state,
                                                                                     records::ProcessDraftUpsert input) {
  if (!input.id) return std::unexpected(std::string(kDraftIdRequired));
  auto draft = process::load_process_draft(state.storage, *input.id);
  if (!draft) return draft;
  // All three marks are required, and they are read from the stored draft rather than from the
  // input, so the page can't claim them. A locked draft managed by "enterprise" but without a
  // managed_resource_id is refused.
  if (!draft->locked || draft->managed_by != "enterprise" || !draft->managed_resource_id)
    return std::unexpected(std::string(kNotEnterpriseDraft));
  if (auto publisher = state.enterprise.require_publisher_connection(); !publisher)
    return std::unexpected(std::move(publisher.error()));
  // The input is given away only here, because the checks above still read its id.
  return process::save_enterprise_process_draft_op(state.storage, std::move(input));
}

// Gives the runner or the error text for its absence. On success the pointer is not null and is
// borrowed from state.processes, so it must not be kept beyond the call. Callers write **runner:
// the first star opens the expected, the second follows the pointer.
std::expected<const process::ProcessRunner*, std::string> runner_of(const AppState& state) {
  if (!state.processes) return std::unexpected(std::string(kRunnerUnavailable));
  return state.processes.get();
}

// Turns the call's app handle into the emitter type that the process functions take for reporting
// to the page.
process::RunEmit emit_of(const AppHandle& handle) { return app::frontend_emit(handle); }

}  // namespace

// One call adds the library commands and, through the last line, the run commands too. In each
// entry the argument descriptors after the lambda stand in the order of the lambda's parameters; a
// change to one list needs the same change to the other.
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
  // The lambda owns its input, so the record is moved on to the library instead of copied.
  table.add(pool_command(
      "create_process_draft",
      [](records::ProcessDraftUpsert input, AppState state) {
        return process::create_process_draft_op(state.storage, std::move(input));
      },
      page_arg<records::ProcessDraftUpsert>("input"), state_arg));
  // Saving a version works on local storage alone. Sending it to the enterprise is the separate
  // command below, which refuses a draft that has no current_published_version.
  table.add(pool_command(
      "save_process_version",
      [](std::string id, AppState state) { return process::publish_process_draft_op(state.storage, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "publish_process_to_enterprise",
      [](std::string id, AppState state) { return publish_process_to_enterprise(state, id); },
      page_arg<std::string>("id"), state_arg));
  // Unlike create_process_draft, this goes through the helper above, which demands an id and an
  // enterprise-managed draft.
  table.add(pool_command(
      "save_enterprise_process_draft",
      [](records::ProcessDraftUpsert input, AppState state) {
        return save_enterprise_process_draft(state, std::move(input));
      },
      page_arg<records::ProcessDraftUpsert>("input"), state_arg));
  table.add(pool_command(
      "duplicate_process",
      [](records::DuplicateProcessInput input, AppState state) {
        return process::duplicate_process_op(state.storage, std::move(input));
      },
      page_arg<records::DuplicateProcessInput>("input"), state_arg));
  table.add(pool_command(
      "archive_process", [](std::string id, AppState state) { return process::archive_process_op(state.storage, id); },
      page_arg<std::string>("id"), state_arg));
  // The page sends this argument as "processId"; the parameter name process_id is known only to
  // the C++ side.
  table.add(pool_command(
      "list_process_versions",
      [](std::string process_id, AppState state) { return process::list_process_versions_op(state.storage, process_id); },
      page_arg<std::string>("processId"), state_arg));
  // Both page arguments are strings, so swapping their descriptors would still compile and would
  // look up a process by a version text.
  table.add(pool_command(
      "get_process_version",
      [](std::string process_id, std::string version, AppState state) {
        return process::load_process_version(state.storage, process_id, version);
      },
      page_arg<std::string>("processId"), page_arg<std::string>("version"), state_arg));
  // The whole request goes to the library in one call; nothing is split or checked here.
  table.add(pool_command(
      "apply_process_edits",
      [](records::ProcessEditRequest request, AppState state) {
        return process::apply_process_edit_batch(state.storage, request);
      },
      page_arg<records::ProcessEditRequest>("request"), state_arg));
  table.add(pool_command(
      "list_process_runs", [](AppState state) { return process::list_process_runs_op(state.storage); }, state_arg));
  // The thread id arrives under the page name "workspaceThreadId" and goes to the library
  // unchanged.
  table.add(pool_command(
      "list_process_runs_for_thread",
      [](std::string workspace_thread_id, AppState state) {
        return process::list_process_runs_for_thread_op(state.storage, workspace_thread_id);
      },
      page_arg<std::string>("workspaceThreadId"), state_arg));
  // The run commands join the same table here, so a caller of this function must not register them
  // a second time.
  register_process_run_commands(table);
}

// Handlers that need the runner ask for it before anything else, so without one they fail with the
// same text and change nothing. Their return type is spelled out because they return either
// std::unexpected or the result of a process function, and a lambda can't deduce one type from the
// two.
void register_process_run_commands(app::CommandTable& table) {
  using Detail = std::expected<process::ProcessRunDetail, std::string>;
  table.add(pool_command(
      "start_process_run",
      [](records::StartProcessRunInput input, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::launch_process_run(**runner, emit_of(handle), input, {});
      },
      page_arg<records::StartProcessRunInput>("input"), app::app_arg(), state_arg));
  // This answer has its own type, ProcessRunFromThread, so the Detail alias of the neighbouring
  // commands doesn't fit.
  table.add(pool_command(
      "start_process_run_from_thread",
      [](records::StartProcessRunFromThreadInput input, AppHandle handle,
         AppState state) -> std::expected<process::ProcessRunFromThread, std::string> {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::start_process_run_from_thread(**runner, emit_of(handle), input);
      },
      page_arg<records::StartProcessRunFromThreadInput>("input"), app::app_arg(), state_arg));
  table.add(pool_command(
      "start_detached_process_run",
      [](records::StartDetachedProcessRunInput input, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::start_detached_process_run(**runner, emit_of(handle), input);
      },
      page_arg<records::StartDetachedProcessRunInput>("input"), app::app_arg(), state_arg));
  table.add(pool_command(
      "run_quality_node_step",
      [](records::RunQualityNodeStepInput input, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::run_quality_node_step(**runner, emit_of(handle), input);
      },
      page_arg<records::RunQualityNodeStepInput>("input"), app::app_arg(), state_arg));
  // Reads the run from storage without the runner, so the state of a run can still be asked for
  // when no runner is available.
  table.add(pool_command(
      "get_process_run_state",
      [](std::string run_id, AppState state) { return process::load_process_run_state(state.storage, run_id); },
      page_arg<std::string>("runId"), state_arg));
  table.add(pool_command(
      "resolve_manual_gate",
      [](records::ResolveManualGateInput input, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::apply_manual_gate_resolution(**runner, emit_of(handle), input);
      },
      page_arg<records::ResolveManualGateInput>("input"), app::app_arg(), state_arg));
  // The command is called continue, while the work is done by resume_interrupted_process_run; the
  // page gives nothing but the run id.
  table.add(pool_command(
      "continue_process_run",
      [](std::string run_id, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::resume_interrupted_process_run(**runner, emit_of(handle), run_id);
      },
      page_arg<std::string>("runId"), app::app_arg(), state_arg));
  // The last two arguments of the approval are fixed here, so the page can choose the run but
  // can't vary how it is approved.
  table.add(pool_command(
      "approve_process_pending_write",
      [](std::string run_id, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::accept_process_approval(**runner, emit_of(handle), run_id, std::nullopt, false);
      },
      page_arg<std::string>("runId"), app::app_arg(), state_arg));
  // Takes the same run id as the approval above and hands it to the rejecting counterpart.
  table.add(pool_command(
      "reject_process_pending_write",
      [](std::string run_id, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::reject_process_approval(**runner, emit_of(handle), run_id);
      },
      page_arg<std::string>("runId"), app::app_arg(), state_arg));
  table.add(pool_command(
      "restart_process_run_from_latest",
      [](std::string run_id, AppHandle handle, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        return process::relaunch_process_run(**runner, emit_of(handle), run_id);
      },
      page_arg<std::string>("runId"), app::app_arg(), state_arg));
  // Ends a run in three steps: cancel its execution, mark the run as cancelled, then start the
  // usage upload. The runner is fetched first, so without one the execution isn't cancelled
  // either. This command takes no app handle and passes no emitter on.
  table.add(pool_command(
      "cancel_process_run",
      [](std::string run_id, AppState state) -> Detail {
        auto runner = runner_of(state);
        if (!runner) return std::unexpected(std::move(runner.error()));
        (void)state.services.executions.cancel_execution(run_id);
        // The result of cancelling the execution was dropped above, so the run is marked whatever
        // that call returned.
        auto cancelled = process::mark_process_run_cancelled(**runner, run_id);
        // The upload is started only for a run whose mark succeeded, and the answer to the page is
        // the result of the marking, not of the upload.
        if (cancelled) app::spawn_usage_upload(state.supervisor, state.enterprise, run_id);
        return cancelled;
      },
      page_arg<std::string>("runId"), state_arg));
}

}  // namespace morvane::commands
