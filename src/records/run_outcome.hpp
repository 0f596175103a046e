#pragma once

// How an iteration of the engine's loop ends, and the result handed to a
// run's caller once the loop has reached one of its ends.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "records/run_session_state.hpp"

namespace morvane::records {

struct ContinueStep {
  RunSessionState state;
  std::string note;  // the iteration's transition note
};
struct WaitingStep {
  std::string summary;
  RunSessionState state;
};
struct CompletedStep {
  std::string final_answer;
  RunSessionState state;
  std::optional<nlohmann::json> final_output;
};
struct PlanReadyStep {
  std::string plan_markdown;
  RunSessionState state;
};

using LoopStep = std::variant<ContinueStep, WaitingStep, CompletedStep, PlanReadyStep>;
using RunOutcome = std::variant<CompletedStep, WaitingStep, PlanReadyStep>;

inline constexpr std::string_view continue_outcome_error = "Continue outcomes cannot be converted to RunOutcome.";

// Moves the step's payload over unchanged; a continue step is an error.
std::expected<RunOutcome, std::string> into_run_outcome(LoopStep step);

}  // namespace morvane::records
