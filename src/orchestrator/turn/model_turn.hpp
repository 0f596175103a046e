#pragma once

// One model turn of an agent run: the engine's way to the model's next
// action. A run that waits for approval or holds queued calls gets its
// action without a model call.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "orchestrator/orchestrator_run.hpp"
#include "orchestrator/turn/turn_admission.hpp"
#include "records/model_action.hpp"
#include "model/records/model_turn_response.hpp"
#include "model/service/counted_turn.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::size_t stream_batch_bytes = 1024;
inline constexpr std::chrono::milliseconds stream_batch_interval{50};

inline constexpr std::string_view catalog_required_error = "Chat mode requires a loaded tool catalog.";
inline constexpr std::string_view node_requires_model_error =
    "Process node execution requires a configured model response.";

// The plain or streaming call, with one plain request after a refused stream.
std::expected<model::ModelTurnResponse, std::string> call_model(OrchestratorRun& run,
                                                                const model::ModelTurnRequest& request);
// The same with the body admission built and counted.
std::expected<model::ModelTurnResponse, std::string> call_model(OrchestratorRun& run, const model::CountedTurn& request);

std::expected<records::ModelAction, std::string> run_model_turn(OrchestratorRun& run, std::string_view instructions);

}  // namespace morvane::orchestrator::turn

namespace morvane::orchestrator {

// The engine's entry: the next action of the run.
std::expected<records::ModelAction, std::string> request_model_action(OrchestratorRun& run,
                                                                      std::string_view instructions);

}  // namespace morvane::orchestrator
