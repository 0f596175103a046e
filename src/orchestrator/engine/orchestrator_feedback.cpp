/*
 * Decides whether a failed stage costs the run a corrective turn or ends it. The error is first
 * tested for a fatal class or a stop, then journaled, logged and counted in the session state.
 * Within the budget a feedback step is recorded as the turn's end; past it the error goes back to
 * the caller.
 */
#include "orchestrator/engine/orchestrator_feedback.hpp"

#include <array>

#include <fmt/format.h>

#include "journal/turn_end.hpp"
#include "orchestrator/engine/loop_guard.hpp"
#include "orchestrator/engine/turn_end.hpp"
#include "utils/log.hpp"
#include "utils/saturating.hpp"
#include "utils/text.hpp"

namespace morvane::orchestrator {

namespace {

constexpr std::size_t kFeedbackErrorLimit = 240;
// Searched for anywhere in the text, so a marker still counts inside a wrapped message. The loop
// guard's timeout text is fatal through "budget.exceeded:".
constexpr std::array<std::string_view, 4> kFatalMarkers = {"context.recoverable:", "budget.exceeded:",
                                                           "operation.cancelled:", "storage."};

}  // namespace

bool ends_run(std::string_view error) {
  for (auto marker : kFatalMarkers) {
    if (error.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<LoopStep, std::string> handle_orchestrator_feedback(OrchestratorRun& run, std::string_view stage,
                                                                  std::string error, FeedbackRecord record) {
  if (ends_run(error) || run.cancellation.is_cancelled()) return std::unexpected(std::move(error));
  if (run.journal_db && record == FeedbackRecord::Write) {
    if (auto written = journal::journal_feedback(journal_run_of(run), std::string(stage), error); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  auto& state = run.session_state;
  // Only the log line and the budget note use the shortened text; the journal and the caller get
  // the full error.
  const auto short_error = compact_text(error, kFeedbackErrorLimit);
  log_line("orchestrator",
           fmt::format("run_id={} process_run_id={} mode={} stage={} loop_iteration={} model_turns={} "
                       "phase=orchestrator_feedback error={}",
                       run.run_id, run.process_run_id.value_or(""), run_mode_variant_name(run.mode), stage,
                       state.loop_iteration, state.model_turns, short_error));
  // Counted before the test: the first and second failures go on, the third gives 3 > 2 and
  // returns the error.
  state.corrective_turns = saturating_add(state.corrective_turns, 1);
  state.final_answer.reset();
  if (state.corrective_turns > max_corrective_turns) {
    state.last_transition_note = fmt::format(fmt::runtime(corrective_budget_note), stage, short_error);
    return std::unexpected(std::move(error));
  }
  return record_turn_end(run, FeedbackStep{fmt::format(fmt::runtime(feedback_recorded_note), stage)});
}

}  // namespace morvane::orchestrator
