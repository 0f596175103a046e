#pragma once

// How a model turn judges what the provider answered: which failures are
// the caller's input and which the service's, when a refused stream may be
// asked again without streaming, and what a reply costs the run.

#include <optional>
#include <string>
#include <string_view>

#include "records/run_session_state.hpp"
#include "model/records/model_turn_response.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view token_limit_exceeded_error = "budget.exceeded: token limit exceeded (used={}, limit={})";

// "input.invalid: {}", "service.unavailable: {}" or the text unchanged.
std::string classify_model_error(std::string_view error);

// A provider that refused the stream parameter with a 400.
bool is_streaming_refusal(std::string_view error);

// The tokens one reply used: its total, else input (total input first) plus
// output plus reasoning, saturating.
std::uint64_t usage_tokens(const model::ModelUsage& usage);

// Charges the reply to `totalTokensUsed` (kept also when over the limit);
// the budget text once the total passes the limit.
std::optional<std::string> charge_token_usage(records::RunSessionState& state, std::optional<std::uint64_t> limit,
                                              const model::ModelUsage& usage);

}  // namespace morvane::orchestrator::turn
