/*
 * Starts process runs and carries each one on a thread of its own. A launch resolves the process
 * version, checks the start inputs against it, packs seeds and settings into a checkpoint, stores
 * the run and only then spawns its thread. The thread receives the run id rather than the
 * checkpoint, so the stored row has to exist first. A registration made just before the thread
 * starts supplies the cancellation token, which later decides whether an error of the loop counts
 * as a failure or as a cut.
 */
#include "process/process_runner.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orchestrator/turn/tool_runtime.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/run_creation.hpp"
#include "process/run_reads.hpp"
#include "process/start_inputs.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using detail::kLogTarget;

// Builds the state a run begins with. Seed messages and artifacts are copied field by field in
// their given order, so a field added to the runtime records stays at its default until it is also
// copied here.
records::ProcessCheckpoint initial_checkpoint(std::vector<file_access::ProcessFileAccessEntry> restrictions,
                                              const RunSeeds& seeds, const nlohmann::json& start_inputs) {
  records::ProcessCheckpoint checkpoint;
  checkpoint.inherited_file_restrictions = std::move(restrictions);
  for (const auto& message : seeds.messages) {
    checkpoint.messages.push_back(records::RuntimeMessage{.role = message.role,
                                                          .agent_name = message.agent_name,
                                                          .content = message.content,
                                                          .created_at = message.created_at});
  }
  for (const auto& artifact : seeds.artifacts) {
    checkpoint.artifacts.push_back(records::RuntimeArtifact{.label = artifact.label,
                                                            .artifact_type = artifact.artifact_type,
                                                            .path = artifact.path,
                                                            .status = artifact.status,
                                                            .metadata_json = artifact.metadata_json,
                                                            .created_at = artifact.created_at});
  }
  // Start inputs share the map that holds node outputs, under a reserved key that no node id may
  // equal. Null, {} and [] all count as empty and add no entry, so a run given nothing has no key
  // at all.
  if (!start_inputs.empty()) checkpoint.outputs_by_node[kStartInputsKey] = start_inputs;
  return checkpoint;
}

// The body of every run's thread; a failure of the loop fails the run.
void process_execution_task(const ProcessRunner& runner, const RunEmit& emit, const RunRegistration& registration,
                            const std::string& run_id, const std::string& workspace_thread_id,
                            const std::optional<records::QualityTraceContext>& quality_trace) {
  // The error is only a placeholder, since std::expected needs some value before the try blocks;
  // each path that goes on past them overwrites it.
  std::expected<detail::LoopEnd, std::string> end = std::unexpected(std::string());
  if (quality_trace) {
    try {
      end = detail::execute_process_run(runner, emit, run_id, registration.token);
    } catch (...) {
      // The exception has to be read inside the handler, where std::current_exception still refers
      // to it. fmt::runtime skips the compile-time check of the format, so an extra placeholder in
      // the constant would throw from here.
      end = std::unexpected(
          fmt::format(fmt::runtime(kQualityProcessPanicked), records::panic_payload_text(std::current_exception())));
    }
  } else {
    try {
      end = detail::execute_process_run(runner, emit, run_id, registration.token);
    } catch (const std::exception& error) {
      // Turns the exception into an ordinary error, so it passes the same cancellation check as a
      // returned one. A std::runtime_error("bad node") becomes "panic: bad node".
      end = std::unexpected(fmt::format("panic: {}", error.what()));
    }
  }
  if (!end && registration.token.is_cancelled()) {
    // Cut by its token: a person's Cancel has stored the run's end already, a
    // newer task of the run carries on, and the program's own close leaves
    // the run for the next start to mark interrupted. None of them failed it.
    log_line(kLogTarget, fmt::format("run_id={} phase=execute_process_run_cut error={}", run_id, end.error()));
    detail::report_cut_process_run(runner, emit, run_id, workspace_thread_id);
    return;
  }
  // Reached with an error only when the token was not cancelled at the check above. The trace gets
  // a shortened text while the run is marked with the full one. The result is dropped because
  // nobody waits on this thread for an answer.
  if (!end) {
    records::log_quality_trace(quality_trace, "process_execution_error",
                               fmt::format("run_id={} error={}", run_id, compact_text(end.error(), 240)));
    (void)detail::mark_process_run_failed(runner, emit, run_id, workspace_thread_id, end.error());
  }
}

}  // namespace

std::expected<ProcessRunDetail, std::string> launch_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                                const records::StartProcessRunInput& input,
                                                                const RunSeeds& seeds,
                                                                std::optional<ParentRunLink> parent) {
  std::vector<file_access::ProcessFileAccessEntry> restrictions;
  // The tool runtime is shared and const, so the entries are copied. Without a runtime the run
  // starts with no inherited restrictions.
  if (runner.tools) restrictions = runner.tools->file_access.read_only_entries;
  return detail::launch_restricted_run(runner, emit, input, seeds, std::move(restrictions), std::nullopt,
                                       std::move(parent));
}

// Does the work behind launch_process_run, with the restrictions, endpoint override and quality
// trace chosen by the caller. Each step returns its error at once, so a bad version, bad inputs or
// a failed serialization ends the launch before create_process_run is called.
std::expected<ProcessRunDetail, std::string> detail::launch_restricted_run(
    const ProcessRunner& runner, const RunEmit& emit, const records::StartProcessRunInput& input,
    const RunSeeds& seeds, std::vector<file_access::ProcessFileAccessEntry> restrictions,
    std::optional<std::string> model_override, std::optional<ParentRunLink> parent,
    std::optional<records::QualityTraceContext> quality_trace) {
  auto version = resolve_process_version(runner.db, input.process_id, input.process_version);
  if (!version) return std::unexpected(std::move(version.error()));
  records::log_quality_trace(quality_trace, "process_version_resolved",
                             fmt::format("process_id={} version={}", input.process_id, version->version));
  // Checked against the nodes of the resolved version, not those of whatever version the input
  // named, so this must follow the resolution.
  auto start_inputs = validate_start_inputs(version->snapshot.nodes, input.start_input_values);
  if (!start_inputs) return std::unexpected(std::move(start_inputs.error()));
  const std::string run_id = new_prefixed_id("prun");
  records::ProcessCheckpoint checkpoint = initial_checkpoint(std::move(restrictions), seeds, *start_inputs);
  // Both values are copied, not moved, because the log line and the spawn below still use them.
  // Keeping them in the checkpoint stores them with the run.
  checkpoint.quality_trace = quality_trace;
  checkpoint.quality_model_endpoint_id_override = model_override;
  log_line(kLogTarget,
           fmt::format("run_id={} workspace_thread_id={} process_id={} version={} phase=start_process_run "
                       "seed_messages={} seed_artifacts={} quality_model_endpoint_override={}",
                       run_id, input.workspace_thread_id, input.process_id, version->version, seeds.messages.size(),
                       seeds.artifacts.size(), model_override.value_or("none")));
  // The row receives this text, so a change made to the checkpoint after this point would not be
  // stored.
  auto checkpoint_json = morvane::json::to_json_string(checkpoint);
  if (!checkpoint_json) return std::unexpected(std::move(checkpoint_json.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto created = create_process_run(runner.db, NewProcessRun{.id = run_id,
                                                                 .workspace_thread_id = input.workspace_thread_id,
                                                                 .process_id = input.process_id,
                                                                 .version = version->version,
                                                                 .next_node_id = first_node_after_start(version->snapshot),
                                                                 .checkpoint_json = std::move(*checkpoint_json),
                                                                 .created_at = *now,
                                                                 .trigger_event_id = input.trigger_event_id,
                                                                 .parent = std::move(parent)});
      !created)
    return std::unexpected(std::move(created.error()));
  // Only the three ids are filled in, as the trace call takes the status as its own argument; the
  // other fields keep their defaults.
  records::ProcessRunRecord traced{.id = run_id, .workspace_thread_id = input.workspace_thread_id,
                                   .process_id = input.process_id};
  records::log_quality_trace(quality_trace, "process_run_created", fmt::format("run_id={}", run_id));
  detail::record_process_run_trace(runner, "process.run.started", traced, "running");
  if (auto spawned = spawn_process_run(runner, emit, run_id, input.workspace_thread_id, quality_trace); !spawned)
    return std::unexpected(std::move(spawned.error()));
  records::log_quality_trace(quality_trace, "detached_execution_spawned", fmt::format("run_id={}", run_id));
  // Read back after the thread has started, so the answer may already show progress beyond the
  // first node.
  return load_process_run_state(runner.db, run_id);
}

std::expected<void, std::string> spawn_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                   const std::string& run_id, const std::string& workspace_thread_id,
                                                   const std::optional<records::QualityTraceContext>& quality_trace) {
  // Calling an empty std::function throws, so both hooks are checked up front. Testing
  // start_thread before registering also avoids cancelling an older task of this run when no new
  // one could start.
  if (!runner.hooks.register_run || !runner.hooks.start_thread)
    return std::unexpected(std::string(kRunnerCannotStart));
  auto registration = runner.hooks.register_run(run_id);
  if (!registration) return std::unexpected(std::move(registration.error()));
  log_line(kLogTarget,
           fmt::format("run_id={} workspace_thread_id={} phase=spawn_process_run", run_id, workspace_thread_id));
  // Keyed by the run: a second task of the same run waits for the first,
  // which stops at its next check once the new registration cancelled it.
  const bool started = runner.hooks.start_thread(
      run_id, [runner, emit, registration = std::move(*registration), run_id, workspace_thread_id, quality_trace] {
        // The body owns copies of everything it uses, since it outlives this call. The
        // registration moves into it, and its hold keeps the run registered for as long as the
        // body or a copy of it exists.
        process_execution_task(runner, emit, registration, run_id, workspace_thread_id, quality_trace);
      });
  // On refusal the body is dropped, and the hold it owned goes with it.
  if (!started) return std::unexpected(std::string(kRunnerClosing));
  return {};
}

}  // namespace morvane::process
