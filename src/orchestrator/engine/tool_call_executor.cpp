#include "orchestrator/engine/tool_call_executor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "journal/tool_calls.hpp"
#include "journal/call_cancellation.hpp"
#include "orchestrator/engine/approval_gate.hpp"
#include "orchestrator/engine/orchestrator_feedback.hpp"
#include "orchestrator/engine/result_hold.hpp"
#include "orchestrator/engine/tool_call_events.hpp"
#include "orchestrator/engine/tool_results.hpp"
#include "tools/parallel_tool_batch.hpp"
#include "utils/saturating.hpp"

namespace morvane::orchestrator {

namespace {

using tools::ToolKind;

bool is_builtin(const tools::ToolDescriptor& d) { return d.kind == ToolKind::Internal || d.kind == ToolKind::System; }

struct Batch {
  bool builtin = false;
  std::vector<std::size_t> calls;  // indexes into the action
};

std::vector<Batch> plan_tool_call_batches(const std::vector<ResolvedToolCall>& calls) {
  std::vector<Batch> out;
  Batch open;
  auto close = [&] {
    if (!open.calls.empty()) out.push_back(std::move(open));
    open = Batch{};
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& d = calls[i].descriptor;
    if (is_builtin(d)) {
      close();
      out.push_back(Batch{true, {i}});
    } else if (d.concurrency_safe && !d.exclusive) {
      open.calls.push_back(i);
    } else {
      close();
      out.push_back(Batch{false, {i}});
    }
  }
  close();
  return out;
}

struct ActionProgress {
  std::uint64_t step_counter = 0;
  std::vector<std::string> summaries;
  const ResolvedToolCall* last = nullptr;
  // A built-in call that ran and failed: the action's later calls do not run.
  const ResolvedToolCall* failed = nullptr;
  struct RunControl {
    records::A2aRunControlRequest request;
    tools::ToolDescriptor agent;
    std::optional<std::string> answers_call_id;
  };
  std::optional<RunControl> run_control;
};

std::expected<void, std::string> run_builtin_batch(OrchestratorRun& run, const ResolvedToolCall& call,
                                                   ActionProgress& action) {
  if (!is_builtin(call.descriptor)) return std::unexpected(std::string(non_builtin_batch_text));
  // Stopped runs of any driver leave the rest of their action unexecuted.
  if (run.cancellation.is_cancelled()) return std::unexpected(std::string(tools::tool_execution_cancelled_text));
  auto started = emit_tool_call_started(run, call, action.step_counter);
  if (!started) return std::unexpected(std::move(started.error()));
  run.builtin_call_id = call.call.call_id;
  std::expected<nlohmann::json, std::string> dispatched =
      run.tool_services.builtin ? run.tool_services.builtin(run, call.descriptor, call.call.arguments)
                                : std::unexpected(std::string(builtin_tools_missing_text));
  // A call cut short by a stop or an exit records no result of its own: the
  // run's end closes it as interrupted.
  if (!dispatched && run.cancellation.is_cancelled()) {
    return std::unexpected(std::string(tools::tool_execution_cancelled_text));
  }
  hold_before_result(call.descriptor.id, run.cancellation);
  const auto record = builtin_result_record(call.call, dispatched);
  auto summary = builtin_summary_line(record);
  const bool ok = record.value("ok", true);
  if (auto finished = write_result_and_finish(*started, run, record, call_record_durability(call.descriptor), summary,
                                              ok ? std::nullopt : std::optional<std::string>(summary));
      !finished) {
    return std::unexpected(std::move(finished.error()));
  }
  // A tool's own failure is that call's result for the model to read, not
  // a slip of the model: only what no turn can repair ends the run.
  if (!dispatched && ends_run(dispatched.error())) return std::unexpected(dispatched.error());
  action.summaries.push_back(std::move(summary));
  action.last = &call;
  if (!dispatched) action.failed = &call;
  return {};
}

std::vector<tools::ToolCallResult> run_shared_calls(OrchestratorRun& run, const std::vector<ResolvedToolCall>& calls,
                                                    const std::vector<std::size_t>& batch) {
  const auto& services = run.tool_services;
  std::vector<tools::SharedToolCall> inputs;
  for (auto i : batch) inputs.push_back({calls[i].descriptor, calls[i].call.arguments});
  if (inputs.size() > 1 && services.runtime) {
    auto jrun = journal_run_of(run);
    std::vector<ResolvedToolCall> planned;
    for (auto i : batch) planned.push_back(calls[i]);
    tools::ToolBatchContext context{services.mcp, services.a2a,
                                    [jrun, planned](std::size_t index, const tools::ToolCallResult& outcome) {
                                      return persist_tool_result(jrun, planned.at(index), outcome);
                                    }};
    return tools::spawn_parallel_tool_batch(*services.runtime, std::move(context), std::move(inputs),
                                            run.cancellation);
  }
  // One call, or no runtime to spread over: on this thread, in order.
  std::vector<tools::ToolCallResult> out;
  for (auto& input : inputs) {
    if (run.cancellation.is_cancelled()) {
      out.emplace_back(std::unexpected(std::string(tools::tool_execution_cancelled_text)));
    } else {
      out.push_back(tools::execute_shared_tool_call(services.mcp, services.a2a, std::move(input), run.cancellation));
    }
  }
  return out;
}

std::expected<void, std::string> run_parallel_batch(OrchestratorRun& run, const std::vector<ResolvedToolCall>& calls,
                                                    const std::vector<std::size_t>& batch, ActionProgress& action) {
  // Only the runtimes the batch's calls go to must be there: a build may
  // run MCP servers before it has remote agents, or the other way round.
  for (auto i : batch) {
    if (calls[i].descriptor.mcp && !run.tool_services.mcp) return std::unexpected(std::string(mcp_runtime_missing_text));
    if (calls[i].descriptor.a2a && !run.tool_services.a2a) return std::unexpected(std::string(a2a_runtime_missing_text));
  }
  std::vector<StartedToolCall> started;
  for (auto i : batch) {
    auto one = emit_tool_call_started(run, calls[i], action.step_counter);
    if (!one) return std::unexpected(std::move(one.error()));
    started.push_back(std::move(*one));
  }
  auto outcomes = run_shared_calls(run, calls, batch);
  const auto jrun = journal_run_of(run);
  std::optional<std::string> continuation_error;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const auto& call = calls[batch[k]];
    auto& outcome = outcomes[k];
    // As for a built-in call: a call the stop cut records nothing, and the
    // run's end closes it as interrupted.
    if (tools::cut_by_cancellation(outcome, run.cancellation)) {
      return std::unexpected(std::string(tools::tool_execution_cancelled_text));
    }
    if (auto written = persist_tool_result(jrun, call, outcome); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (!outcome && outcome.error().starts_with(tools::approved_continuation_failed_prefix) && !continuation_error) {
      continuation_error = outcome.error();
    }
    if (outcome && outcome->run_control) {
      action.run_control.emplace(*outcome->run_control, call.descriptor, answered_call_id(call.call));
    }
    auto summary = shared_summary_line(call, outcome);
    auto reference = journal::journal_trace_reference(jrun, call.call.call_id);
    if (!reference) return std::unexpected(std::move(reference.error()));
    if (auto finished = emit_tool_call_finished(started[k], run, summary, *reference, shared_failure_text(outcome));
        !finished) {
      return std::unexpected(std::move(finished.error()));
    }
    action.summaries.push_back(std::move(summary));
    action.last = &call;
  }
  if (continuation_error) return std::unexpected(std::move(*continuation_error));
  return {};
}

std::expected<TurnStep, std::string> execute_released_calls(OrchestratorRun& run,
                                                            const std::vector<ResolvedToolCall>& resolved,
                                                            std::vector<records::QueuedToolCall> held_back) {
  auto& state = run.session_state;

  state.pending_tool_calls = std::move(held_back);
  state.pending_tool_calls_require_approval =
      std::ranges::any_of(state.pending_tool_calls, [](const auto& c) { return c.requires_approval; });
  state.pending_tool_calls_approved = false;
  state.pending_approval_payload.reset();
  state.pending_approval_capability_name.reset();
  state.pending_approval_summary.reset();
  state.tool_calls_used = saturating_add(state.tool_calls_used, resolved.size());

  ActionProgress action;
  for (const auto& batch : plan_tool_call_batches(resolved)) {
    auto ran = batch.builtin ? run_builtin_batch(run, resolved[batch.calls.front()], action)
                             : run_parallel_batch(run, resolved, batch.calls, action);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (action.failed) {
      const auto skipped = fmt::format(fmt::runtime(skipped_after_failure_text), action.failed->call.tool_id);
      if (auto closed = journal::journal_reject_unstarted_calls(journal_run_of(run), skipped); !closed) {
        return std::unexpected(std::move(closed.error()));
      }
      // The held-back calls were closed with them.
      state.pending_tool_calls.clear();
      state.pending_tool_calls_require_approval = false;
      break;
    }
  }

  if (action.last) {
    state.last_tool_id = action.last->call.tool_id;
    state.last_tool_arguments = action.last->call.arguments;
  } else {
    state.last_tool_id.reset();
    state.last_tool_arguments.reset();
  }
  if (action.run_control) {
    auto& control = *action.run_control;
    return gate_run_control(run, control.agent, std::move(control.request), std::move(control.answers_call_id));
  }
  return FeedbackStep{executed_calls_summary(action.summaries)};
}

}  // namespace

std::expected<TurnStep, std::string> execute_tool_calls(OrchestratorRun& run, const tools::CapabilityCatalog& catalog,
                                                        std::vector<records::QueuedToolCall> calls) {
  auto& state = run.session_state;
  // An approval releases the call it showed, the first queued one; the
  // others meet the gate again, each in its turn.
  std::vector<records::QueuedToolCall> held_back;
  const bool released = state.pending_tool_calls_approved && !state.pending_tool_calls.empty() && !calls.empty();
  if (released) {
    held_back.assign(state.pending_tool_calls.begin() + 1, state.pending_tool_calls.end());
    calls.resize(1);
    calls.front().requires_approval = false;
  }

  const auto& visible = catalog.tools_for(run.mode);
  std::vector<ResolvedToolCall> resolved;
  resolved.reserve(calls.size());
  for (auto& call : calls) {
    auto found = tools::resolve_visible_tool(visible, call.tool_id);
    if (!found) return std::unexpected(fmt::format(fmt::runtime(call_not_found_text), call.tool_id, found.error()));
    resolved.push_back(ResolvedToolCall{found->get(), std::move(call)});
  }

  if (run.tool_call_limit) {
    const auto wanted = saturating_add(state.tool_calls_used, resolved.size());
    if (*run.tool_call_limit < wanted) {
      return std::unexpected(fmt::format(fmt::runtime(tool_call_limit_text), state.tool_calls_used, resolved.size(),
                                         *run.tool_call_limit));
    }
  }

  // A remote agent's queued continuation has no model call to plan against
  // (its arguments are pinned by the approval instead); the journal refuses
  // a call without an id, so only the model's calls are planned.
  std::vector<records::QueuedToolCall> planned;
  for (const auto& r : resolved)
    if (r.call.call_id) planned.push_back(r.call);
  if (std::ranges::any_of(resolved, [](const auto& r) { return r.call.requires_approval; })) {
    if (auto written = journal::journal_plan_calls(journal_run_of(run), planned); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return gate_before_execution(run, resolved);
  }
  // Written with the first start, one flush for both; whatever way the
  // action ends, the plan is down by then.
  run.unwritten_plan = std::move(planned);
  auto executed = execute_released_calls(run, resolved, std::move(held_back));
  if (auto written = write_unwritten_plan(run); !written && executed) return std::unexpected(std::move(written.error()));
  return executed;
}

}  // namespace morvane::orchestrator
