/*
 * Carries existing runs onward and launches new ones through the process runner. Resolving a gate
 * or continuing an interrupted run follows one path: load the state, check it, write the change to
 * the database, spawn the run, then load the state again for the caller. Relaunching, the detached
 * start and the start from a thread create a run instead, the last two in a hidden thread whose id
 * reaches them through a callback. A failing step returns its error at once, and what earlier
 * steps wrote is not undone here.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/conversation_lifecycle.hpp"
#include "chat/process_seed.hpp"
#include "db/db_facade.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/detail/runner_parts.hpp"
#include "settings/settings_load.hpp"
#include "process/gate_records.hpp"
#include "process/run_creation.hpp"
#include "process/run_endings.hpp"
#include "process/run_reads.hpp"
#include "process/run_statements.hpp"
#include "utils/ids.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {

using detail::kLogTarget;

std::expected<ProcessRunDetail, std::string> apply_manual_gate_resolution(
    const ProcessRunner& runner, const RunEmit& emit, const records::ResolveManualGateInput& input) {
  auto state = load_process_run_state(runner.db, input.run_id);
  if (!state) return state;
  if (!state->waiting_manual_gate) return std::unexpected(std::string(kNotWaitingForGate));
  const auto& gate = *state->waiting_manual_gate;
  // The answer must name the gate the run waits at now. With the run waiting at gate "b", an
  // answer made for gate "a" stops here, before anything is written.
  if (input.gate_node_id != gate.node_id) return std::unexpected(std::string(kSelectedGateMismatch));
  // The choice is checked against the branches stored with the waiting gate, not against the
  // board. A gate with no branches therefore refuses every choice.
  const bool known = std::ranges::any_of(
      gate.branches, [&](const records::ManualGateBranchRecord& branch) { return branch.edge_id == input.selected_edge_id; });
  if (!known) return std::unexpected(std::string(kSelectedBranchInvalid));
  log_line(kLogTarget, fmt::format("run_id={} gate_node_id={} selected_edge_id={} phase=resolve_manual_gate",
                                   input.run_id, input.gate_node_id, input.selected_edge_id));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The input comes from the waiting gate and not from the caller, who supplies just the choice
  // and the note.
  const records::StoredGateResolution resolution{.gate_node_id = input.gate_node_id,
                                                 .selected_edge_id = input.selected_edge_id,
                                                 .note = input.note,
                                                 .input_json = gate.input_json};
  // Stored before the spawn, so the decision is in the database by the time the run goes on. If
  // the spawn fails, the caller gets an error although the resolution remains stored.
  if (auto stored = resolve_manual_gate(runner.db, input.run_id, serialize_stored_gate_resolution(resolution), *now);
      !stored)
    return std::unexpected(std::move(stored.error()));
  if (auto spawned = spawn_process_run(runner, emit, input.run_id, state->run.workspace_thread_id); !spawned)
    return std::unexpected(std::move(spawned.error()));
  // The state loaded at the top predates the decision, so it is read again.
  return load_process_run_state(runner.db, input.run_id);
}

std::expected<ProcessRunDetail, std::string> resume_interrupted_process_run(const ProcessRunner& runner,
                                                                            const RunEmit& emit,
                                                                            const std::string& run_id) {
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  // Tested before the status, because a run with a pending file access approval goes on through
  // the approval path whatever its status is. An approval for another capability falls through to
  // the status test, which refuses the run unless it is interrupted.
  if (state->pending_capability_approval &&
      state->pending_capability_approval->capability_id == "internal.process.file_access")
    return accept_process_approval(runner, emit, run_id, std::nullopt, true);
  if (state->run.status != "interrupted") return std::unexpected(std::string(kOnlyInterruptedContinue));
  log_line(kLogTarget, fmt::format("run_id={} phase=continue_process_run", run_id));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // Must come before the spawn, as with a gate: the run's row is updated first, and a failure here
  // means nothing is spawned.
  if (auto continued = continue_process_run(runner.db, run_id, *now); !continued)
    return std::unexpected(std::move(continued.error()));
  if (auto spawned = spawn_process_run(runner, emit, run_id, state->run.workspace_thread_id); !spawned)
    return std::unexpected(std::move(spawned.error()));
  return load_process_run_state(runner.db, run_id);
}

std::expected<ProcessRunDetail, std::string> relaunch_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                                  const std::string& run_id) {
  // The old run supplies its thread, process and start inputs. Its status isn't tested, so this
  // function itself doesn't limit relaunching to runs that have ended.
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  auto inputs = load_restart_input(runner.db, run_id);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  // A restarted run keeps its place in the tree it was started in.
  auto parent_id = load_parent_run_id(runner.db, run_id);
  if (!parent_id) return std::unexpected(std::move(parent_id.error()));
  // Stays empty for a run that had no parent. Otherwise the new run hangs under the same parent as
  // the old one, while both limit messages name the old run, the one the user asked to restart.
  std::optional<ParentRunLink> parent;
  if (*parent_id)
    parent = ParentRunLink{.run_id = **parent_id,
                           .too_deep = fmt::format(fmt::runtime(kRestartNestingLimit), run_id),
                           .too_many = fmt::format(fmt::runtime(kRestartTreeLimit), run_id)};
  // No version is passed on, so the old run's version isn't pinned and the choice is left to the
  // launch. The new run carries no trigger event and no seeds, even if the old one had them.
  return launch_process_run(runner, emit,
                            records::StartProcessRunInput{.workspace_thread_id = state->run.workspace_thread_id,
                                                          .process_id = state->run.process_id,
                                                          .process_version = std::nullopt,
                                                          .start_input_values = *inputs,
                                                          .trigger_event_id = std::nullopt},
                            RunSeeds{}, std::move(parent));
}

// Returns the endpoint's own id, whichever way it matched. For the reference "x1" an endpoint
// matches if its id is "x1", its managed resource id is "x1" or its id is "enterprise-model-x1".
// The first match in list order wins, so an exact id gets no preference over an earlier prefixed
// one.
std::expected<std::string, std::string> resolve_installed_model_endpoint_id(
    const std::string& reference, const std::vector<settings::ModelEndpointRecord>& endpoints) {
  const std::string prefixed = "enterprise-model-" + reference;
  for (const auto& endpoint : endpoints) {
    if (endpoint.id == reference || endpoint.managed_resource_id == reference || endpoint.id == prefixed)
      return endpoint.id;
  }
  return std::unexpected(fmt::format(fmt::runtime(kEndpointNotInstalled), reference));
}

std::expected<ProcessRunDetail, std::string> start_detached_process_run(
    const ProcessRunner& runner, const RunEmit& emit, const records::StartDetachedProcessRunInput& input) {
  // Only a start that names a quality step or case is a quality run.
  std::optional<records::QualityTraceContext> quality_trace;
  if (input.quality_step_id || input.quality_case_id)
    quality_trace = records::QualityTraceContext{.step_id = input.quality_step_id, .case_id = input.quality_case_id};
  records::log_quality_trace(quality_trace, "detached_setup_start", fmt::format("process_id={}", input.process_id));
  std::optional<std::string> model_override;
  // A missing reference and one of whitespace only both become empty, which skips the settings
  // load and leaves the model override unset.
  const std::string reference =
      input.model_endpoint_resource_id ? std::string(trim_unicode_whitespace(*input.model_endpoint_resource_id)) : "";
  if (!reference.empty()) {
    records::log_quality_trace(quality_trace, "settings_load_start", fmt::format("model_endpoint_id={}", reference));
    // A steady clock, so a change of the system time can't distort the logged duration.
    const auto started = std::chrono::steady_clock::now();
    // Only the endpoints' ids are read: no use of their keys.
    auto settings = settings::load_settings(runner.settings, secrets::SecretUse::uncounted);
    if (!settings) return std::unexpected(std::move(settings.error()));
    records::log_quality_trace(
        quality_trace, "settings_load_complete",
        fmt::format("model_endpoint_id={} duration_ms={} endpoints={}", reference,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count(),
                    settings->model_endpoints.size()));
    // Resolved before the hidden thread is launched: a reference that matches no endpoint ends the
    // call with no thread or run created.
    auto resolved = resolve_installed_model_endpoint_id(reference, settings->model_endpoints);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    model_override = std::move(*resolved);
  }
  std::vector<file_access::ProcessFileAccessEntry> restrictions;
  // Without tools the list stays empty; with them the run is launched with the runner's read-only
  // entries.
  if (runner.tools) restrictions = runner.tools->file_access.read_only_entries;
  // The start input needs the hidden thread's id, which exists only once that thread does, so the
  // launch is passed as a callback.
  auto launched = detail::launch_in_hidden_thread(runner, detail::ThreadNaming::TrimmedTitleOrId, [&](const std::string& thread_id) {
    return detail::launch_restricted_run(runner, emit,
                                         records::StartProcessRunInput{.workspace_thread_id = thread_id,
                                                                       .process_id = input.process_id,
                                                                       .process_version = input.process_version,
                                                                       .start_input_values = input.start_input_values,
                                                                       .trigger_event_id = std::nullopt},
                                         RunSeeds{}, restrictions, model_override, std::nullopt, quality_trace);
  });
  if (!launched) return std::unexpected(std::move(launched.error()));
  // The pair also holds the title, which isn't needed here. The explicit move avoids copying the
  // state, since a member of a local is not moved on return by itself.
  return std::move(launched->second);
}

std::expected<ProcessRunFromThread, std::string> start_process_run_from_thread(
    const ProcessRunner& runner, const RunEmit& emit, const records::StartProcessRunFromThreadInput& input) {
  // Read before the hidden thread is launched, so a source thread whose seeds can't be loaded
  // leaves no new thread behind.
  auto seeds = chat::get_process_seed_context(runner.db, input.source_thread_id);
  if (!seeds) return std::unexpected(std::move(seeds.error()));
  auto launched = detail::launch_in_hidden_thread(runner, detail::ThreadNaming::TrimmedTitleOrId, [&](const std::string& thread_id) {
    // Moves the seeds out of the enclosing function, so this callback can serve one call only; a
    // second would launch with moved-from seeds.
    return launch_process_run(runner, emit,
                              records::StartProcessRunInput{.workspace_thread_id = thread_id,
                                                            .process_id = input.process_id,
                                                            .process_version = input.process_version,
                                                            .start_input_values = input.start_input_values,
                                                            .trigger_event_id = std::nullopt},
                              RunSeeds{.messages = std::move(seeds->messages), .artifacts = std::move(seeds->artifacts)});
  });
  if (!launched) return std::unexpected(std::move(launched.error()));
  // Bound by reference so that the state can be moved out below. The note to the source thread is
  // best effort: the run has already started, so a failure to write it is dropped, and a failing
  // clock gives it an empty time.
  auto& [title, state] = *launched;
  (void)chat::append_process_started_note(runner.db, input.source_thread_id, title,
                                          utc_timestamp_now().value_or(std::string()));
  // Copied out first, because the state is moved into the same result.
  const std::string thread_id = state.run.workspace_thread_id;
  return ProcessRunFromThread{.thread_id = thread_id, .run_state = std::move(state)};
}

}  // namespace morvane::process
