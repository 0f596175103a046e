#pragma once

// One iteration of an agent run, the same in every driver: guard,
// instructions, model action, normalization, apply, turn end.

#include <expected>
#include <string>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view model_action_unwired_text = "No model action is available in this run.";

std::expected<LoopStep, std::string> run_orchestrator_iteration(OrchestratorRun& run);

// Iterates on the same run while the outcome is continue (the process-node
// and worker drivers); a chat driver rebuilds its run between iterations.
std::expected<records::RunOutcome, std::string> run_orchestrator_loop(OrchestratorRun& run);

}  // namespace morvane::orchestrator
