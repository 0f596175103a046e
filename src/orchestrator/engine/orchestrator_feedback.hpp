#pragma once

// A stage failure the model can repair becomes one corrective turn: the
// error goes to the journal and the loop continues, at most twice a run.

#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::size_t max_corrective_turns = 2;
inline constexpr std::string_view feedback_recorded_note = "Model feedback recorded for {}.";
inline constexpr std::string_view corrective_budget_note = "Stopped after exceeding the corrective-turn budget at {}: {}";

// How the feedback reaches the journal: written here, or already written by
// the stage itself (a model reply the engine could not read).
enum class FeedbackRecord { Write, AlreadyWritten };

// Whether an error is of a class no model turn can repair (context,
// budget, cancellation, storage): it ends the run.
bool ends_run(std::string_view error);

// `stage` is "normalize_action", "apply_action" or "response_validation".
// Errors of a fatal class, errors after a stop and the third repairable one
// come back unchanged.
std::expected<LoopStep, std::string> handle_orchestrator_feedback(OrchestratorRun& run, std::string_view stage,
                                                                  std::string error,
                                                                  FeedbackRecord record = FeedbackRecord::Write);

}  // namespace morvane::orchestrator
