/*
 * Counts a loop iteration and decides whether the run may continue, and derives a catalogue copy,
 * a mode name and a journal key from the run.
 */
#include "orchestrator/engine/loop_guard.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace morvane::orchestrator {

// The count rises before the checks, even when one of them stops the run. From zero with a maximum
// of 3, passes 1 to 3 go on and the fourth fails.
std::expected<void, std::string> check_loop_guard(OrchestratorRun& run) {
  auto& state = run.session_state;
  state.loop_iteration += 1;
  // Tested before cancellation, so a run that is both late and cancelled reports the timeout.
  if (run.deadline && std::chrono::steady_clock::now() >= *run.deadline) {
    return std::unexpected(std::string(delegation_timeout_text));
  }
  if (run.cancellation.is_cancelled()) return std::unexpected(std::string(stopped_before_turn_text));
  if (state.loop_iteration > run.max_iterations) {
    log_line("orchestrator",
             fmt::format("run_id={} process_run_id={} mode={} loop_iteration={} max_iterations={} "
                         "phase=max_iterations_exceeded",
                         run.run_id, run.process_run_id.value_or(""), run_mode_variant_name(run.mode),
                         state.loop_iteration, run.max_iterations));
    std::string text(max_iterations_text);
    if (state.last_transition_note) text += fmt::format("{}{}", last_feedback_prefix, *state.last_transition_note);
    return std::unexpected(std::move(text));
  }
  return {};
}

// Returns a copy the caller may change without affecting the run; a run without a catalogue gives
// an empty one.
tools::CapabilityCatalog clone_run_catalog(const OrchestratorRun& run) {
  return run.catalog ? *run.catalog : tools::CapabilityCatalog{};
}

std::string_view run_mode_variant_name(RunMode mode) {
  switch (mode) {
    case RunMode::Chat:
      return "Chat";
    case RunMode::Plan:
      return "Plan";
    case RunMode::ProcessNode:
      return "ProcessNode";
  }
  // Reached only by a value outside the listed modes.
  return "Chat";
}

std::string run_session_key(const OrchestratorRun& run) {
  journal::JournalRun key;
  key.mode = run.mode;
  key.run_id = run.run_id;
  key.conversation_id = run.conversation_id;
  return journal::journal_session_key(key);
}

}  // namespace morvane::orchestrator
