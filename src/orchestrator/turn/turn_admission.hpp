#pragma once

// Before a model turn sends anything, its situation is admitted into the run
// journal and the request is rebuilt from what the journal holds for the
// session's current epoch: the request sent is never the in-memory
// transcript.

#include <expected>
#include <string>
#include <string_view>

#include "journal/context_reads.hpp"
#include "journal/session_events.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/service/counted_turn.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view durable_history_required =
    "context.recoverable: durable agent history requires database access";

// The request to send, built and counted once and already recorded as
// dispatched; or the text that ends the turn.
std::expected<model::CountedTurn, std::string> admit_turn_context(OrchestratorRun& run, std::string_view mode_text,
                                                                       model::ModelTurnRequest request);

}  // namespace morvane::orchestrator::turn
