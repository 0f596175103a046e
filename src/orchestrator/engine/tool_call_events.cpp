/*
 * Brackets a tool call with its records: a journal start mark, a progress step and a trace before
 * it runs, then the stored result, the closed step and a trace afterwards.
 * `emit_tool_call_started` returns the step, its key and the start time, which the finishing
 * functions need to close that same step. Where the run has a progress rider, the step's write
 * travels inside the journal's write and `finish` is called once that has succeeded. The run's
 * waiting plan is written with the first start mark, or just ahead of a call that has no id.
 */
#include "orchestrator/engine/tool_call_events.hpp"

#include <fmt/format.h>

#include <utility>

#include "journal/tool_calls.hpp"
#include "orchestrator/engine/tool_results.hpp"
#include "orchestrator/turn/tool_call_trace.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "utils/time.hpp"

namespace morvane::orchestrator {

namespace {

using tools::ToolKind;

// System tools show no step except these three; a call without a step is still traced, and still
// journaled if it has an id.
bool gets_progress_step(const tools::ToolDescriptor& d) {
  if (d.kind != ToolKind::System) return true;
  return d.id == tools::invoke_tool_id || d.id == tools::read_skill_tool_id || d.id == tools::capabilities_search_tool_id;
}

}  // namespace

std::pair<std::string, std::string> tool_call_kind_label(const tools::ToolDescriptor& d) {
  switch (d.kind) {
    case ToolKind::Mcp:
      if (d.mcp) return {d.mcp->server_name, d.mcp->tool_name};
      return {"", d.name};
    case ToolKind::A2a:
      return {"a2a", d.name};
    case ToolKind::Internal:
      return {"internal", d.name};
    case ToolKind::System:
      return {"system", d.name};
  }
  return {"", d.name};
}

std::string tool_call_step_title(const tools::ToolDescriptor& d) {
  switch (d.kind) {
    case ToolKind::Mcp: {
      // A server "files" with a tool "read" gives "Run files.read".
      auto [server, tool] = tool_call_kind_label(d);
      return fmt::format("Run {}.{}", server, tool);
    }
    case ToolKind::A2a:
      return fmt::format("Delegate to {}", d.name);
    case ToolKind::Internal:
      return fmt::format("Run {}", d.name);
    case ToolKind::System:
      if (d.name == tools::read_skill_tool_id) return "Read skill instructions";
      if (d.name == tools::capabilities_search_tool_id) return "Searched for available capabilities";
      return fmt::format("Run {}", d.name);
  }
  return fmt::format("Run {}", d.name);
}

// `dump` throws on a string that is not valid UTF-8; the caller gets that as an error value
// instead of an exception.
std::expected<std::string, std::string> arguments_json_text(const nlohmann::json& arguments) {
  try {
    return arguments.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<void, std::string> write_unwritten_plan(OrchestratorRun& run) {
  if (run.unwritten_plan.empty()) return {};
  // The plan leaves the run before it is written, so a later call finds it empty and does not
  // write it twice.
  auto plan = std::exchange(run.unwritten_plan, {});
  return journal::journal_plan_calls(journal_run_of(run), plan);
}

db::Durability call_record_durability(const tools::ToolDescriptor& descriptor) {
  const bool ours = descriptor.kind == tools::ToolKind::Internal || descriptor.kind == tools::ToolKind::System;
  return ours && descriptor.effect == "read_only" ? db::Durability::Deferred : db::Durability::Synced;
}

std::expected<StartedToolCall, std::string> emit_tool_call_started(OrchestratorRun& run, ResolvedToolCall call,
                                                                   std::uint64_t& step_counter) {
  const auto& d = call.descriptor;
  StartedToolCall out;
  std::optional<ProgressStepUpdate> shown;
  if (run.progress && gets_progress_step(d)) {
    // The caller owns the counter and it moves only for calls that show a step: the second such
    // call in loop iteration 3 gets the key "tool-call-3-2".
    step_counter += 1;
    auto key = fmt::format("tool-call-{}-{}", run.session_state.loop_iteration, step_counter);
    auto [server_name, tool_name] = tool_call_kind_label(d);
    auto now = utc_timestamp_now();
    // A failure here or in the arguments below returns before the journal is touched, so no start
    // mark is left for a call that will not run.
    if (!now) return std::unexpected(std::move(now.error()));
    auto input = arguments_json_text(call.call.arguments);
    if (!input) return std::unexpected(std::move(input.error()));
    ProgressStep step{"orchestrator", "tool_call", "running",   *now,      tool_call_step_title(d), d.description,
                      std::nullopt,   server_name, tool_name,   *input,    std::nullopt};
    shown = ProgressStepUpdate{ProgressPhase::Started, std::move(key), std::move(step)};
  }
  // The step that shows the call goes in the commit of its start mark.
  std::optional<std::expected<ProgressRider, std::string>> rider;
  // A call without an id has no start mark to ride in, so its step is sent on its own. The outer
  // optional tells whether a rider was asked for, the inner expected whether it could be made.
  if (shown && call.call.call_id && run.progress_rider) rider = run.progress_rider(*shown);
  if (!call.call.call_id) {
    // A call without a start mark still runs only after the plan is down.
    if (auto written = write_unwritten_plan(run); !written) return std::unexpected(std::move(written.error()));
  } else {
    // Only the first start of an action finds a plan here: with three planned calls, the first
    // mark carries all three and the later marks carry an empty plan.
    auto plan = std::exchange(run.unwritten_plan, {});
    // If the rider could not be made, the mark is still written, with an empty riding write, and
    // the rider's error is returned further down.
    auto started = journal::journal_tool_start(journal_run_of(run), call.call.call_id, tools::native_api_name(d),
                                               d.description, plan, call_record_durability(d),
                                               rider && *rider ? (*rider)->write : db::RidingWrite());
    if (!started) return std::unexpected(std::move(started.error()));
  }
  if (shown) {
    std::expected<void, std::string> sent;
    // Without a rider the sink gets the whole step. With one, its write has already gone in with
    // the start mark and only `finish` remains.
    if (!rider) {
      sent = run.progress(*shown);
    } else if (*rider) {
      sent = (*rider)->finish();
    } else {
      sent = std::unexpected(std::move(rider->error()));
    }
    if (!sent) return std::unexpected(std::move(sent.error()));
    out.step_key = std::move(shown->step_key);
    out.step = std::move(shown->step);
  }
  turn::record_tool_call_trace(run, "tool.call.started", "running", call.call.tool_id, call.descriptor,
                               call.call.arguments, std::nullopt, std::nullopt);
  // `d` refers into `call`, and the trace reads from it too, so the move has to come after both.
  out.call = std::move(call);
  // Taken last, so the duration traced at the finish leaves out the journal and progress work
  // above.
  out.started = std::chrono::steady_clock::now();
  return out;
}

namespace {

// Callers must have checked that both `step` and `step_key` are set, as they are dereferenced
// unchecked. The copy keeps the start's title, input and start time under the same key, so the
// update closes that step.
ProgressStepUpdate finished_step(const StartedToolCall& started, const std::string& summary,
                                 const std::optional<std::string>& output_reference,
                                 const std::optional<std::string>& error) {
  ProgressStep step = *started.step;
  step.status = error ? "failed" : "completed";
  step.detail = summary;
  auto now = utc_timestamp_now();
  // A clock failure only leaves the finish time empty here, whereas at the start it stops the
  // call.
  step.finished_at = now ? std::optional<std::string>(*now) : std::nullopt;
  step.output_json = output_reference;
  return ProgressStepUpdate{ProgressPhase::Completed, *started.step_key, std::move(step)};
}

void trace_finish(const StartedToolCall& started, OrchestratorRun& run, const std::optional<std::string>& error) {
  turn::record_tool_call_trace(run, error ? "tool.call.failed" : "tool.call.completed", error ? "failed" : "completed",
                               started.call.call.tool_id, started.call.descriptor, started.call.call.arguments,
                               turn::elapsed_ms(started.started), error);
}

}  // namespace

// Expects the result to be stored already, with its reference passed in. A call that showed no
// step is only traced, and a sink error returns before the trace is recorded.
std::expected<void, std::string> emit_tool_call_finished(const StartedToolCall& started, OrchestratorRun& run,
                                                         const std::string& summary,
                                                         const std::optional<std::string>& output_reference,
                                                         const std::optional<std::string>& error) {
  if (started.step_key && started.step && run.progress) {
    if (auto sent = run.progress(finished_step(started, summary, output_reference, error)); !sent) {
      return std::unexpected(std::move(sent.error()));
    }
  }
  trace_finish(started, run, error);
  return {};
}

std::expected<std::optional<std::string>, std::string> write_result_and_finish(
    const StartedToolCall& started, OrchestratorRun& run, const nlohmann::json& record, db::Durability durability,
    const std::string& summary, const std::optional<std::string>& error) {
  const auto jrun = journal_run_of(run);
  const auto id = record.find("callId");
  // The step names the reference the stored result will have.
  std::optional<std::expected<ProgressRider, std::string>> rider;
  // The rider is built before the result is stored, so the reference must be computed ahead from
  // the session key and call id. Without a database or a string id that cannot be done, and the
  // step takes the ordinary path at the end.
  if (started.step_key && started.step && run.progress && run.progress_rider && jrun.db && id != record.end() &&
      id->is_string()) {
    const std::string expected =
        journal::journal_trace_reference_text(journal::journal_session_key(jrun), id->get_ref<const std::string&>());
    rider = run.progress_rider(finished_step(started, summary, expected, error));
  }
  auto reference = write_tool_result(jrun, record, durability, rider && *rider ? (*rider)->write : db::RidingWrite());
  if (!reference) return reference;
  // Checked after the write, so a rider that could not be made does not keep the result from being
  // stored.
  if (rider && !*rider) return std::unexpected(std::move(rider->error()));
  if (rider && *reference) {
    if (auto sent = (*rider)->finish(); !sent) return std::unexpected(std::move(sent.error()));
    // This path bypasses `emit_tool_call_finished`, so it has to record the finishing trace
    // itself.
    trace_finish(started, run, error);
    return reference;
  }
  // Nothing was stored, so nothing rode with it: the step goes on its own.
  rider.reset();
  // Passes the reference the write really gave, which may be empty, and not the one computed ahead
  // for the rider.
  if (auto finished = emit_tool_call_finished(started, run, summary, *reference, error); !finished)
    return std::unexpected(std::move(finished.error()));
  return reference;
}

}  // namespace morvane::orchestrator
