/*
 * Runs one process node of a process version on its own, once, and returns the run's state when
 * the node has ended or waits for an approval. The version, node, settings and input values are
 * checked before the run row is written, so a test refused by them leaves no run behind. From then
 * on the data travels in one NodeTest value, which also owns the run's registration. An error of
 * the node itself is recorded on the run and returned as a state, while errors of setup and
 * storage are returned as text.
 */
#include "process/quality_node_step.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/run_trace.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/run_creation.hpp"
#include "process/run_reads.hpp"
#include "records/process/quality_trace.hpp"
#include "settings/settings_load.hpp"
#include "utils/ids.hpp"
#include "utils/json/codec.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using records::kQualityLogTarget;

// The steady clock is not moved by changes to the system time. Fractions are cut off: 1.9 ms gives
// 1.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Owns its data except for the runner and emitter, which are references. That holds only because
// the test is finished before run_quality_node_step returns; handing this value to a detached
// thread would leave them dangling.
struct NodeTest {
  const ProcessRunner& runner;
  const RunEmit& emit;
  std::string run_id;
  std::string thread_id;
  // Carries the model endpoint override, so it can differ from the node of the same id in the
  // version's snapshot.
  records::FlowNodeRecord node;
  records::ProcessCheckpoint checkpoint;
  records::ProcessVersionRecord version;
  settings::SettingsSnapshot settings;
  // Must live as long as the node runs, since its token is handed to the execution.
  RunRegistration registration;
};

// Runs the node once and records how it ended.
std::expected<ProcessRunDetail, std::string> persist_quality_node_outcome(const NodeTest& test) {
  // There are three ways on from here: an error, a wait for approval or a completion. The node
  // gets one attempt, with no retry at this level.
  auto outcome = detail::execute_process_node(test.runner, test.emit,
                                              detail::NodeAttempt{.run_id = test.run_id, .node = test.node,
                                                                  .attempt = 1, .active = std::nullopt},
                                              test.checkpoint, test.version.snapshot.nodes, test.settings,
                                              test.registration.token);
  // The error text goes into the failed run, and the caller receives that run's state as a normal
  // result.
  if (!outcome) {
    (void)detail::mark_process_run_failed(test.runner, test.emit, test.run_id, test.thread_id, outcome.error());
    return load_process_run_state(test.runner.db, test.run_id);
  }
  // A null pointer means the node completed. The std::get further down relies on this branch
  // having returned.
  if (auto* wait = std::get_if<records::ProcessNodeApprovalRecord>(&*outcome)) {
    // Stored before the traces and the progress event, so whoever reacts to them finds the wait in
    // the database; if storing fails, none of them is sent.
    if (auto stored = persist_approval_wait(test.runner.db, test.run_id, *wait, kOpQualityPersistApprovalWait);
        !stored)
      return std::unexpected(std::move(stored.error()));
    // Only the ids are filled in, as this record serves the trace and is not written back as the
    // run.
    records::ProcessRunRecord waiting{.id = test.run_id, .workspace_thread_id = test.thread_id,
                                      .process_id = test.version.process_id};
    detail::record_process_run_trace(test.runner, "process.run.waiting_capability_approval", waiting, "waiting");
    detail::publish_node_trace(test.runner, "process.node.waiting", test.run_id, test.thread_id, test.node, "waiting");
    detail::emit_process_run_progress(test.runner, test.emit, test.thread_id, test.run_id,
                                      "waiting_capability_approval", wait->summary);
    return load_process_run_state(test.runner.db, test.run_id);
  }
  // Finishing takes two steps: this one stores the node's result and leaves the run "running", and
  // mark_process_run_completed below then closes the run.
  auto record = persist_quality_node_completion(test.runner.db, test.run_id, test.node,
                                                std::get<NodeCompletion>(*outcome));
  if (!record) return std::unexpected(std::move(record.error()));
  // Copied so that the summary does not refer into the record passed beside it.
  const std::string summary = record->run.summary;
  if (auto done = detail::mark_process_run_completed(test.runner, test.emit, record->run, summary); !done)
    return std::unexpected(std::move(done.error()));
  // Sent only once the run was marked completed; a failure there returns first.
  detail::publish_node_trace(test.runner, "process.node.completed", test.run_id, test.thread_id, test.node, "completed");
  // Read afresh from the database, so the answer includes what the steps above wrote.
  return load_process_run_state(test.runner.db, test.run_id);
}

// A failure escaping the node becomes the command's error; the
// registration ends with the task either way.
std::expected<ProcessRunDetail, std::string> quality_node_task(NodeTest test) {
  try {
    return persist_quality_node_outcome(test);
  } catch (...) {
    // std::current_exception gives the caught exception only inside the handler, so the text has
    // to be made here.
    return std::unexpected(
        fmt::format(fmt::runtime(kQualityNodePanicked), records::panic_payload_text(std::current_exception())));
  }
}

std::expected<ProcessRunDetail, std::string> node_step_body(const ProcessRunner& runner, const RunEmit& emit,
                                                            const records::RunQualityNodeStepInput& input,
                                                            const std::string& thread_id) {
  const records::QualityTraceContext trace{.step_id = input.quality_step_id, .case_id = input.quality_case_id};
  const std::string prefix = records::quality_log_prefix(trace);
  // Written before any check, so a refused test still leaves a start line. "latest" and "none" are
  // only log texts; the calls below get the empty optionals themselves.
  log_line(kQualityLogTarget,
           fmt::format("{} phase=node_step_start process_id={} version={} node_id={} model_endpoint_id={} "
                       "input_keys={}",
                       prefix, input.process_id, input.process_version.value_or("latest"), input.node_id,
                       input.model_endpoint_resource_id.value_or("none"), sorted_object_keys_text(input.input_values)));
  // From here on the resolved version is used, so the run row names a definite version even when
  // the input gave none.
  auto version = resolve_process_version(runner.db, input.process_id, input.process_version);
  if (!version) return std::unexpected(std::move(version.error()));
  const auto found = std::ranges::find(version->snapshot.nodes, input.node_id, &records::FlowNodeRecord::id);
  if (found == version->snapshot.nodes.end())
    return std::unexpected(fmt::format(fmt::runtime(kQualityNodeNotFound), input.node_id));
  if (found->type != "process")
    return std::unexpected(fmt::format(fmt::runtime(kQualityNodeNotProcess), found->label, found->type));

  log_line(kQualityLogTarget, fmt::format("{} phase=settings_load_start", prefix));
  const auto settings_started = std::chrono::steady_clock::now();
  // Loaded once and later moved into the NodeTest, so the node runs with the same settings its
  // endpoint override was applied from.
  auto settings = settings::load_settings(runner.settings);
  if (!settings) return std::unexpected(std::move(settings.error()));
  log_line(kQualityLogTarget, fmt::format("{} phase=settings_load_complete duration_ms={} endpoints={}", prefix,
                                          elapsed_ms(settings_started), settings->model_endpoints.size()));
  // This result is the node that runs, not the entry in the snapshot.
  auto node = detail::apply_model_endpoint_override(*found, input.model_endpoint_resource_id,
                                                    settings->model_endpoints);
  if (!node) return std::unexpected(std::move(node.error()));

  auto checkpoint = build_quality_node_checkpoint(version->snapshot, *node, input.input_values);
  if (!checkpoint) {
    log_line(kQualityLogTarget, fmt::format("{} phase=checkpoint_failed error={}", prefix, checkpoint.error()));
    return std::unexpected(std::move(checkpoint.error()));
  }
  // Without tool services the checkpoint keeps its default restrictions.
  if (runner.tools) checkpoint->inherited_file_restrictions = runner.tools->file_access.read_only_entries;
  // This and the file restrictions must be set before the checkpoint is serialised below, or the
  // stored row would lack them.
  checkpoint->quality_trace = trace;
  log_line(kQualityLogTarget,
           fmt::format("{} phase=checkpoint_ready output_nodes={}", prefix, checkpoint->outputs_by_node.size()));

  if (!runner.hooks.register_run) return std::unexpected(std::string(kRunnerCannotStart));
  const std::string run_id = new_prefixed_id("prun");
  // Registered before the row exists, so a stored run is never without its registration at the
  // start. If a later step fails, the local registration is destroyed on return.
  auto registration = runner.hooks.register_run(run_id);
  if (!registration) return std::unexpected(std::move(registration.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The row stores this text, while the execution uses the checkpoint object itself.
  auto checkpoint_json = json::to_json_string(*checkpoint);
  if (!checkpoint_json) return std::unexpected(std::move(checkpoint_json.error()));
  if (auto created = create_quality_node_run(runner.db, QualityNodeRun{.id = run_id,
                                                                       .workspace_thread_id = thread_id,
                                                                       .process_id = version->process_id,
                                                                       .version = version->version,
                                                                       .summary = fmt::format(
                                                                           fmt::runtime(kRunningQualityTest),
                                                                           node->label),
                                                                       .node_id = node->id,
                                                                       .checkpoint_json = std::move(*checkpoint_json),
                                                                       .created_at = *now});
      !created)
    return std::unexpected(std::move(created.error()));
  log_line(kQualityLogTarget, fmt::format("{} phase=process_run_created run_id={}", prefix, run_id));
  records::ProcessRunRecord traced{.id = run_id, .workspace_thread_id = thread_id, .process_id = version->process_id};
  // The traces follow the insert, so a run that could not be stored is never announced as started.
  detail::record_process_run_trace(runner, "process.run.started", traced, "running");
  detail::publish_node_trace(runner, "process.node.started", run_id, thread_id, *node, "running");
  // The moves empty the node, checkpoint, version, settings and registration, so whatever still
  // needs them has to come before this call.
  return quality_node_task(NodeTest{.runner = runner,
                                    .emit = emit,
                                    .run_id = run_id,
                                    .thread_id = thread_id,
                                    .node = std::move(*node),
                                    .checkpoint = std::move(*checkpoint),
                                    .version = std::move(*version),
                                    .settings = std::move(*settings),
                                    .registration = std::move(*registration)});
}

}  // namespace

std::expected<ProcessRunDetail, std::string> run_quality_node_step(const ProcessRunner& runner, const RunEmit& emit,
                                                                   const records::RunQualityNodeStepInput& input) {
  // The lambda may capture by reference because its result is already in `tested` when the launch
  // returns. The thread id it receives becomes the run's workspace thread.
  auto tested = detail::launch_in_hidden_thread(
      runner, detail::ThreadNaming::QualityTest,
      [&](const std::string& thread_id) { return node_step_body(runner, emit, input, thread_id); },
      kQualityNodeThreadTitle);
  if (!tested) return std::unexpected(std::move(tested.error()));
  return std::move(tested->second);
}

}  // namespace morvane::process
