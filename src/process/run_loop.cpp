/*
 * Drives a process run over its board, one node per turn, until it ends, has to wait for a person,
 * is cancelled or hits an error. Each turn reloads the run from the database, applies a stored
 * gate answer if there is one, and otherwise picks the next node and hands it to the handler for
 * its type. Handlers store their result before they announce it, since the progress payload is
 * read back from the database, and the next turn picks up from what was stored. The board itself
 * is loaded on the first turn and then carried along in memory.
 */
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "events/runtime_event.hpp"
#include "process/board_checks.hpp"
#include "process/board_walk.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/gate_records.hpp"
#include "process/run_reads.hpp"
#include "process/sub_process_records.hpp"
#include "settings/settings_load.hpp"
#include "utils/ids.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process::detail {
namespace {

// Limits the summary in log lines only; progress messages and waiting records carry the full text.
constexpr std::size_t kRunSummaryLogLimit = 120;
constexpr const char* kSubProcessSeedHead = "Sub-process launched from another process.";
constexpr const char* kSubProcessAgent = "sub-process";

using Step = std::expected<std::optional<LoopEnd>, std::string>;

std::string short_summary(const std::string& text) { return compact_text(text, kRunSummaryLogLimit); }

// Holds the state of one drive over a run. A Step has three outcomes: an error, a LoopEnd that
// stops the loop, or an empty optional that asks for another turn. The runner, the callback and
// the run id are kept by reference, so the caller's objects must outlive the loop; the token is
// held by value.
class RunLoop {
 public:
  RunLoop(const ProcessRunner& runner, const RunEmit& emit, const std::string& run_id,
          const async::CancellationToken& token)
      : runner_(runner), emit_(emit), run_id_(run_id), token_(token) {}

  std::expected<LoopEnd, std::string> run() {
    log_line(kLogTarget, fmt::format("run_id={} phase=execute_process_run_start", run_id_));
    // Returning Cancelled only reports that the token was seen. The loop itself writes no
    // cancelled status to the run row.
    if (token_.is_cancelled()) {
      log_line(kLogTarget, fmt::format("run_id={} phase=execute_process_run_cancelled_before_start", run_id_));
      return LoopEnd::Cancelled;
    }
    for (;;) {
      auto step = next_step();
      if (!step) return std::unexpected(std::move(step.error()));
      // The outer test asks whether the step gave an end at all; the second dereference takes the
      // LoopEnd out.
      if (*step) return **step;
    }
  }

 private:
  Step next_step() {
    // The board is read once: a run's version never changes under it.
    auto loaded = load_process_run_execution(runner_.db, run_id_, board_read_ ? RunBoard::Skip : RunBoard::Read);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // A skipped read leaves the new record with an empty board, so the kept one has to be moved
    // across before run_ is overwritten. In the other order the board would be lost.
    if (board_read_) loaded->snapshot = std::move(run_.snapshot);
    run_ = std::move(*loaded);
    board_read_ = true;
    const std::string& status = run_.run.status;
    // The status comes from the row just loaded, so an ending stored elsewhere, for example by
    // cancel_process_run, stops the loop here even if the token was not cancelled.
    if (status == "completed" || status == "failed" || status == "cancelled") {
      log_line(kLogTarget, fmt::format("run_id={} phase=execute_process_run_terminal status={}", run_id_, status));
      return LoopEnd::Ended;
    }
    // The loop does not block while a person decides. It hands Waiting back, and a later call has
    // to pick the run up again.
    if (status == "waiting_manual_gate" || status == "waiting_capability_approval") {
      log_line(kLogTarget, fmt::format("run_id={} phase=execute_process_run_{}", run_id_, status));
      return LoopEnd::Waiting;
    }
    // Comes before the choice of a node, because a gate answer decides which edge the run follows.
    // The turn then ends without running a node, so that the next one starts from a fresh load.
    auto consumed = consume_gate_resolution(runner_.db, run_);
    if (!consumed) return std::unexpected(std::move(consumed.error()));
    if (*consumed) {
      log_line(kLogTarget, fmt::format("run_id={} phase=apply_stored_gate_resolution gate_node_id={} "
                                       "selected_edge_id={}",
                                       run_id_, (*consumed)->first.gate_node_id, (*consumed)->first.selected_edge_id));
      progress("running", (*consumed)->second);
      return std::nullopt;
    }

    std::optional<std::string> node_id = run_.run.next_node_id;
    // A run that has run a node and has nowhere to go has ended: starting
    // again from the Start node would walk its board without end.
    if (!node_id && run_.checkpoint.execution_path.empty()) node_id = first_edge_target(run_.snapshot, records::kStartNodeId);
    // With an empty path and no stored next node, the run begins at the target of the Start node's
    // first edge. With a path of one node and no next node, it completes here; so does a fresh run
    // whose Start node leads nowhere.
    if (!node_id) return complete();
    auto node = find_board_node(run_.snapshot, *node_id);
    if (!node) return std::unexpected(fmt::format(fmt::runtime(kNodeNotInSnapshot), *node_id));
    // Handed on to terminal and process nodes. A decision or sub-process handler is not given it
    // and gets its way forward by other means.
    const auto next_target = first_edge_target(run_.snapshot, node->id);
    log_line(kLogTarget, fmt::format("run_id={} phase=node_selected node_id={} node_label={} node_type={} "
                                     "next_target={}",
                                     run_id_, node->id, node->label, node->type, next_target.value_or("none")));
    // Sent before the type is looked at, so a node of an unsupported type is also traced as
    // started.
    node_trace("process.node.started", *node, "running");

    Step handled;
    if (node->type == "terminal") {
      handled = terminal(*node, next_target);
    } else if (node->type == "process") {
      handled = process_node(*node, next_target);
    } else if (node->type == "decision") {
      handled = decision_node(*node);
    } else if (node->type == "sub_process") {
      handled = sub_process_node(*node);
    } else {
      return std::unexpected(fmt::format(fmt::runtime(kUnsupportedNodeType), node->type));
    }
    // An error or an end from the handler takes precedence over the token: a run that has just
    // completed is reported as Ended even if cancellation was asked for meanwhile.
    if (!handled || *handled) return handled;
    // Tested after the handler has stored its result, so stopping here keeps the finished node's
    // work.
    if (token_.is_cancelled()) {
      log_line(kLogTarget, fmt::format("run_id={} phase=execute_process_run_cancelled", run_id_));
      return LoopEnd::Cancelled;
    }
    return std::nullopt;
  }

  // Reached both from the Stop node and from a run that has no next node, so the two finish in the
  // same way.
  Step complete() {
    if (auto done = mark_process_run_completed(runner_, emit_, run_.run, kProcessCompleted); !done)
      return std::unexpected(std::move(done.error()));
    return LoopEnd::Ended;
  }

  Step terminal(const records::FlowNodeRecord& node, const std::optional<std::string>& next_target) {
    // Only the Stop node's id ends the run. Other terminal nodes just pass it on to next_target,
    // which may be empty.
    if (node.id == records::kStopNodeId) {
      log_line(kLogTarget, fmt::format("run_id={} phase=terminal_stop_reached node_id={}", run_id_, node.id));
      return complete();
    }
    if (auto moved = advance_terminal(runner_.db, run_id_, run_.checkpoint, next_target); !moved)
      return std::unexpected(std::move(moved.error()));
    log_line(kLogTarget, fmt::format("run_id={} phase=terminal_transition node_id={} next_target={}", run_id_, node.id,
                                     next_target.value_or("none")));
    progress("running", kMovingToNextStep);
    return std::nullopt;
  }

  // Common head of the node log lines, so that they can be matched by run, node and attempt.
  std::string node_line(const records::FlowNodeRecord& node, std::int64_t attempt) const {
    return fmt::format("run_id={} node_id={} node_label={} node_type={} attempt={}", run_id_, node.id, node.label,
                       node.type, attempt);
  }

  // Takes the node by value because the endpoint override is written into it; the board kept in
  // run_ must keep its own settings for later visits.
  Step process_node(records::FlowNodeRecord node, const std::optional<std::string>& next_target) {
    auto active = load_active_node(runner_.db, run_id_, node.id);
    if (!active) return std::unexpected(std::move(active.error()));
    // Asked for at each node rather than once per run, so the loop holds no settings of its own
    // that could go stale.
    auto settings = settings::load_settings(runner_.settings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // The override comes from the checkpoint and so applies to each process node the run reaches
    // while it is set.
    auto overridden = apply_model_endpoint_override(std::move(node), run_.checkpoint.quality_model_endpoint_id_override,
                                                    settings->model_endpoints);
    if (!overridden) return std::unexpected(std::move(overridden.error()));
    node = std::move(*overridden);
    const std::int64_t attempt = active->attempt;
    auto outcome = execute_process_node(
        runner_, emit_, NodeAttempt{.run_id = run_id_, .node = node, .attempt = attempt, .active = active->active},
        run_.checkpoint, run_.snapshot.nodes, *settings, token_);
    // The run is not marked as failed here. The error gets the node's label and leaves through
    // run(), so the caller has to record the failure.
    if (!outcome) {
      log_line(kLogTarget,
               fmt::format("{} phase=process_node_failed error={}", node_line(node, attempt), outcome.error()));
      return std::unexpected(fmt::format(fmt::runtime(kProcessNodeFailed), node.label, outcome.error()));
    }
    // The node needs an approval before it can go on. The wait is stored first, because progress()
    // reads the run back and would otherwise show the state from before it.
    if (auto* wait = std::get_if<records::ProcessNodeApprovalRecord>(&*outcome)) {
      if (auto stored = persist_approval_wait(runner_.db, run_id_, *wait); !stored)
        return std::unexpected(std::move(stored.error()));
      // run_ was loaded before the node ran, so a copy is given the new status and summary for the
      // announcements.
      records::ProcessRunRecord waiting = run_.run;
      waiting.status = "waiting_capability_approval";
      waiting.summary = wait->summary;
      emit_process_outcome_event(runner_, "process.waiting_capability_approval", waiting, std::nullopt);
      record_process_run_trace(runner_, "process.run.waiting_capability_approval", waiting, "waiting");
      log_line(kLogTarget, fmt::format("{} phase=process_node_waiting_capability_approval summary={}",
                                       node_line(node, attempt), short_summary(wait->summary)));
      progress("waiting_capability_approval", wait->summary);
      node_trace("process.node.waiting", node, "waiting");
      return LoopEnd::Waiting;
    }
    // The approval case has returned above, which leaves a NodeCompletion; std::get would throw on
    // another alternative. The outcome is moved from here and must not be used afterwards.
    auto summary = persist_node_completion(runner_.db, run_, node, std::get<NodeCompletion>(std::move(*outcome)),
                                           next_target);
    if (!summary) return std::unexpected(std::move(summary.error()));
    log_line(kLogTarget, fmt::format("{} phase=process_node_completed summary={}", node_line(node, attempt),
                                     short_summary(*summary)));
    progress("running", *summary);
    node_trace("process.node.completed", node, "completed");
    return std::nullopt;
  }

  Step decision_node(const records::FlowNodeRecord& node) {
    auto attempt = next_decision_attempt(runner_.db, run_id_, node.id);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    // A node without decision settings counts as one without human approval and takes the
    // automatic path below.
    if (node.decision_settings && node.decision_settings->human_approval) {
      // Stores the wait before the announcements, in the same order as for a capability approval.
      auto summary = wait_at_manual_gate(runner_.db, run_, node);
      if (!summary) return std::unexpected(std::move(summary.error()));
      records::ProcessRunRecord waiting = run_.run;
      waiting.status = "waiting_manual_gate";
      waiting.summary = *summary;
      emit_process_outcome_event(runner_, "process.waiting_manual_gate", waiting, std::nullopt);
      record_process_run_trace(runner_, "process.run.waiting_manual_gate", waiting, "waiting");
      log_line(kLogTarget, fmt::format("{} phase=manual_gate_wait summary={}", node_line(node, *attempt),
                                       short_summary(*summary)));
      progress("waiting_manual_gate", *summary);
      node_trace("process.node.waiting", node, "waiting");
      return LoopEnd::Waiting;
    }
    auto settings = settings::load_settings(runner_.settings);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // Only the summary comes back from the gate; the way the run takes next is read from the
    // database on the following turn.
    auto summary = execute_decision_gate(runner_, *settings, run_, node, *attempt, token_);
    if (!summary) {
      log_line(kLogTarget,
               fmt::format("{} phase=automatic_gate_failed error={}", node_line(node, *attempt), summary.error()));
      return std::unexpected(fmt::format(fmt::runtime(kDecisionNodeFailed), node.label, summary.error()));
    }
    log_line(kLogTarget, fmt::format("{} phase=automatic_gate_resolved summary={}", node_line(node, *attempt),
                                     short_summary(*summary)));
    progress("running", *summary);
    return std::nullopt;
  }

  // Launches another process as a child run. The node counts as completed once the launch has
  // returned a child, so its stored output holds the child's run id and no results from it. The
  // checks on the settings and the payload come first, so a bad node starts nothing.
  Step sub_process_node(const records::FlowNodeRecord& node) {
    if (!node.sub_process_settings)
      return std::unexpected(fmt::format(fmt::runtime(kSubProcessMissingSettings), node.label));
    // Trimmed before the test, so an id made up of blanks is refused in the same way as an empty
    // one.
    const std::string process_id(trim_unicode_whitespace(node.sub_process_settings->process_id));
    if (process_id.empty()) return std::unexpected(fmt::format(fmt::runtime(kSubProcessWithoutProcess), node.label));
    nlohmann::json payload = nullptr;
    // A blank payload is allowed and stays JSON null; other text has to parse, or the node fails
    // with the parser's message.
    if (!trim_unicode_whitespace(node.sub_process_settings->payload_json).empty()) {
      try {
        payload = nlohmann::json::parse(node.sub_process_settings->payload_json);
      } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected(fmt::format(fmt::runtime(kSubProcessBadPayload), node.label, error.what()));
      }
    }
    // Supplies the attempt number and the trigger event id used further down. Done before the
    // launch, so that a failure here leaves no child behind.
    auto prepared = prepare_sub_process(runner_.db, run_id_, node.id);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // The same object is used three times: as text in the child's first message, as the node run's
    // input, and as the payload of the app event.
    const nlohmann::json dispatch = {{"targetProcessId", process_id},
                                     {"sourceRunId", run_id_},
                                     {"sourceProcessId", run_.run.process_id},
                                     {"sourceProcessVersion", run_.run.process_version},
                                     {"sourceNodeId", node.id},
                                     {"sourceNodeLabel", node.label},
                                     {"payload", payload}};
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    const std::string dispatch_text = dispatch.dump(2);
    records::MessageRecord seed{.id = new_prefixed_id("msg"),
                                .role = "user",
                                .kind = "user",
                                .agent_name = std::string(kSubProcessAgent),
                                .content = fmt::format("{}\n\n{}", kSubProcessSeedHead, dispatch_text),
                                .created_at = *now,
                                .attachments = {}};
    std::vector<file_access::ProcessFileAccessEntry> restrictions;
    // The child is given the union of the tool runtime's read-only entries and those this run
    // inherited, so restrictions pass down through nested runs. With A and B from the tools and B
    // and C inherited, the child gets A, B and C.
    if (runner_.tools) restrictions = runner_.tools->file_access.read_only_entries;
    for (const auto& entry : run_.checkpoint.inherited_file_restrictions) {
      if (std::find(restrictions.begin(), restrictions.end(), entry) == restrictions.end())
        restrictions.push_back(entry);
    }
    // No version is named for the child and no trigger event is tied to it. The payload is passed
    // as its start input as well as in the seed message. The parent link carries ready-made texts
    // for the depth and tree limits, because the node's label is known here.
    auto child = launch_restricted_run(runner_, emit_,
                                       records::StartProcessRunInput{.workspace_thread_id = run_.run.workspace_thread_id,
                                                                     .process_id = process_id,
                                                                     .process_version = std::nullopt,
                                                                     .start_input_values = payload,
                                                                     .trigger_event_id = std::nullopt},
                                       RunSeeds{.messages = {std::move(seed)}, .artifacts = {}},
                                       std::move(restrictions), std::nullopt,
                                       ParentRunLink{
                                           .run_id = run_id_,
                                           .too_deep = fmt::format(fmt::runtime(kSubProcessNestingLimit), node.label),
                                           .too_many = fmt::format(fmt::runtime(kSubProcessTreeLimit), node.label)});
    // On a failed launch the node is not recorded as completed, since the checkpoint is extended
    // only below.
    if (!child) return std::unexpected(std::move(child.error()));
    const nlohmann::json result = {{"processId", process_id}, {"processRunId", child->run.id}, {"dispatched", true}};
    records::ProcessCheckpoint checkpoint = run_.checkpoint;
    checkpoint.completed_node_ids.push_back(node.id);
    // A filled execution_path also matters to next_step: without it, a run with no next node would
    // be taken as new and sent back to the Start node.
    checkpoint.execution_path.push_back(node.id);
    checkpoint.outputs_by_node[node.id] = result;
    // One reading serves as both start and finish, so the stored node run has no duration.
    auto started = utc_timestamp_now();
    if (!started) return std::unexpected(std::move(started.error()));
    if (auto stored = persist_sub_process_dispatch(runner_.db, SubProcessDispatch{.run_id = run_id_,
                                                                                  .snapshot = run_.snapshot,
                                                                                  .node_id = node.id,
                                                                                  .node_label = node.label,
                                                                                  .input_json = dispatch_text,
                                                                                  .output_json = result.dump(2),
                                                                                  .started_at = *started,
                                                                                  .finished_at = *started,
                                                                                  .checkpoint = std::move(checkpoint),
                                                                                  .attempt = prepared->attempt});
        !stored)
      return std::unexpected(std::move(stored.error()));
    // Published only after the dispatch is stored, so a listener does not hear of a node whose
    // record failed to save. If the clock cannot be read, the stored start time stands in.
    events::AppEventEnvelope envelope{.id = new_prefixed_id("appevt"),
                                      .name = "process.sub_process",
                                      .occurred_at = utc_timestamp_now().value_or(*started),
                                      .source = "process",
                                      .subject_id = process_id,
                                      .payload = dispatch,
                                      .origin_trigger_event_id = prepared->trigger_event_id,
                                      .origin_process_run_id = run_id_};
    runner_.progress.hub().publish_app_envelope(std::move(envelope));
    log_line(kLogTarget, fmt::format("{} phase=sub_process_dispatched target_process_id={} child_run_id={}",
                                     node_line(node, prepared->attempt), process_id, child->run.id));
    progress("running", kSubProcessDispatched);
    return std::nullopt;
  }

  // Needs run_ for the thread id, so it may be called only after the first load of a turn.
  void progress(const std::string& status, const std::string& action) {
    emit_process_run_progress(runner_, emit_, run_.run.workspace_thread_id, run_id_, status, action);
  }

  void node_trace(const std::string& code, const records::FlowNodeRecord& node, const std::string& status) {
    publish_node_trace(runner_, code, run_id_, run_.run.workspace_thread_id, node, status);
  }

  const ProcessRunner& runner_;
  const RunEmit& emit_;
  const std::string& run_id_;
  async::CancellationToken token_;
  // The run as loaded at the start of the current turn. Handlers build on it, and the next turn
  // replaces it.
  ProcessRunExecutionRecord run_;
  // Set after the first successful load. From then on run_.snapshot is the loop's copy of the
  // board and has to survive each reload.
  bool board_read_ = false;
};

}  // namespace

std::expected<records::FlowNodeRecord, std::string> apply_model_endpoint_override(
    records::FlowNodeRecord node, const std::optional<std::string>& model_override,
    const std::vector<settings::ModelEndpointRecord>& endpoints) {
  const std::string reference = model_override ? std::string(trim_unicode_whitespace(*model_override)) : std::string();
  // No override, an empty one and one of blanks alone all leave the node unchanged, even if it has
  // no process settings.
  if (reference.empty()) return node;
  // Resolved before the settings are checked, so an unknown endpoint is reported ahead of missing
  // settings.
  auto resolved = resolve_installed_model_endpoint_id(reference, endpoints);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!node.process_settings) return std::unexpected(fmt::format(fmt::runtime(kProcessNodeMissingSettings), node.label));
  node.process_settings->model_endpoint_id = std::move(*resolved);
  return node;
}

std::expected<LoopEnd, std::string> execute_process_run(const ProcessRunner& runner, const RunEmit& emit,
                                                        const std::string& run_id,
                                                        const async::CancellationToken& token) {
  // Each call builds a new loop, so a resumed run reads its board and state afresh.
  RunLoop loop(runner, emit, run_id, token);
  return loop.run();
}

}  // namespace morvane::process::detail
