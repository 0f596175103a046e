/*
 * Drives an agent run one model turn at a time. An iteration passes the guard, builds the
 * instructions, asks the model for an action, normalizes it against the catalog and applies it,
 * and the resulting step is recorded as the turn's end. Failures before the model answers end the
 * run; a rejected reply, a failed normalization or a failed application goes to
 * handle_orchestrator_feedback, which may turn it into another turn. The session state in the run
 * carries answers, plans and approvals from one step to the next.
 */
#include "orchestrator/engine/run_loop.hpp"

#include <fmt/format.h>

#include "orchestrator/engine/loop_guard.hpp"
#include "orchestrator/engine/orchestrator_feedback.hpp"
#include "orchestrator/engine/run_instructions.hpp"
#include "orchestrator/engine/tool_call_events.hpp"
#include "orchestrator/engine/tool_call_executor.hpp"
#include "orchestrator/engine/turn_end.hpp"
#include "orchestrator/turn/tool_call_trace.hpp"
#include "records/process/quality_trace.hpp"
#include "tools/action_normalization.hpp"
#include "utils/log.hpp"

namespace morvane::orchestrator {

namespace {

// Turns a normalized action into the step that ends the turn. Except for tool calls, which are
// left to execute_tool_calls, it also keeps the outcome in the session state.
std::expected<TurnStep, std::string> apply_action(OrchestratorRun& run, const tools::CapabilityCatalog& catalog,
                                                  records::ModelAction action) {
  auto& state = run.session_state;
  return std::visit(
      [&](auto&& a) -> std::expected<TurnStep, std::string> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, records::ToolCallsAction>) {
          return execute_tool_calls(run, catalog, std::move(a.calls));
        } else if constexpr (std::is_same_v<A, records::DirectRespondAction>) {
          // Copied into the state first, because the next line moves the text into the step; the
          // branches below follow the same order.
          state.final_answer = a.text;
          return FinalAnswerStep{std::move(a.text)};
        } else if constexpr (std::is_same_v<A, records::PlanCompletionAction>) {
          state.plan_markdown = a.plan_markdown;
          return PlanStep{std::move(a.plan_markdown)};
        } else if constexpr (std::is_same_v<A, records::FinalOutputAction>) {
          // The state keeps the value as JSON text indented by two spaces, while the step carries
          // the value itself.
          state.final_answer = a.value.dump(2);
          return StructuredOutputStep{std::move(a.value)};
        } else {
          state.pending_approval_summary = a.summary;
          return WaitingStep{std::move(a.summary)};
        }
      },
      std::move(action));
}

}  // namespace

std::expected<LoopStep, std::string> run_orchestrator_iteration(OrchestratorRun& run) {
  // The guard counts the iteration before it can refuse it, so the log lines below already show
  // the new number.
  if (auto guarded = check_loop_guard(run); !guarded) return std::unexpected(std::move(guarded.error()));
  // Held for the iteration: whatever the run's handle points to later.
  const tools::SharedCapabilityCatalog held = run.catalog ? run.catalog : tools::CapabilityCatalog{};
  const tools::CapabilityCatalog& catalog = *held;
  auto instructions = build_agent_instructions(run, catalog);
  if (!instructions) return std::unexpected(std::move(instructions.error()));

  records::log_quality_trace(run.quality_trace, "model_action_start",
                             fmt::format("run_id={} process_run_id={} loop_iteration={}", run.run_id,
                                         run.process_run_id.value_or("none"), run.session_state.loop_iteration));
  const auto started = std::chrono::steady_clock::now();
  // Without a model callback the turn fails with a fixed text and takes the same error path as a
  // failed request.
  auto action = run.request_model_action ? run.request_model_action(run, instructions->instructions)
                                         : std::unexpected(std::string(model_action_unwired_text));
  // A turn that did not take what its instructions read leaves it to no later one.
  run.turn_reads.reset();
  records::log_quality_trace(run.quality_trace, "model_action_complete",
                             fmt::format("run_id={} duration_ms={} status={}", run.run_id, turn::elapsed_ms(started),
                                         action ? "success" : "error"));
  if (!action) {
    // Only a reply marked as rejected can be repaired; other errors end the run. The exchange
    // clears the mark, so that a later failed request is not taken for a rejected reply. The stage
    // has journaled this one, hence AlreadyWritten.
    if (!std::exchange(run.reply_rejected, false)) return std::unexpected(std::move(action.error()));
    return handle_orchestrator_feedback(run, "response_validation", std::move(action.error()),
                                        FeedbackRecord::AlreadyWritten);
  }

  tools::ActionRun action_run{run.mode, run.output_schema, run.session_state.pending_tool_calls_approved,
                              run.resolve_access};
  // Checks the action against the same held catalog that the instructions were built from.
  auto normalized = tools::normalize_model_action(action_run, std::move(*action), catalog);
  if (!normalized) return handle_orchestrator_feedback(run, "normalize_action", std::move(normalized.error()));

  auto step = apply_action(run, catalog, std::move(*normalized));
  if (!step) return handle_orchestrator_feedback(run, "apply_action", std::move(step.error()));
  // Set before the step is recorded; build_run_result later reads the mode from the state to
  // choose where an answer goes.
  run.session_state.run_mode = run.mode;
  return record_turn_end(run, std::move(*step));
}

std::expected<records::RunOutcome, std::string> run_orchestrator_loop(OrchestratorRun& run) {
  // Has no limit of its own: the loop ends by an outcome or an error, and the guard's refusal is
  // such an error.
  while (true) {
    auto step = run_orchestrator_iteration(run);
    if (!step) return std::unexpected(std::move(step.error()));
    if (std::holds_alternative<records::ContinueStep>(*step)) continue;
    return records::into_run_outcome(std::move(*step));
  }
}

}  // namespace morvane::orchestrator
