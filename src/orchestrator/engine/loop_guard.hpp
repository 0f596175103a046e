#pragma once

// The check that opens every iteration of a run, and the per-iteration copy
// of the run's tools.

#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view delegation_timeout_text = "budget.exceeded: delegation timeout exceeded";
inline constexpr std::string_view stopped_before_turn_text = "Run stopped before the next orchestrator turn.";
inline constexpr std::string_view max_iterations_text = "The agent exceeded the maximum number of loop iterations.";
inline constexpr std::string_view last_feedback_prefix = " Last feedback: ";

// Counts the iteration, then refuses it past the deadline, after a stop or
// beyond the iteration budget, in that order.
std::expected<void, std::string> check_loop_guard(OrchestratorRun& run);

// The run's catalog, or four empty lists.
tools::CapabilityCatalog clone_run_catalog(const OrchestratorRun& run);

// "Chat", "Plan" or "ProcessNode", as diagnostic lines show a mode.
std::string_view run_mode_variant_name(RunMode mode);

// The key of the run's journal session: "process:{run}" for process nodes,
// else the conversation id, else "run:{run}".
std::string run_session_key(const OrchestratorRun& run);

}  // namespace morvane::orchestrator
