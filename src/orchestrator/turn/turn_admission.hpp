#pragma once

// Before a model turn sends anything, its situation is admitted into the run
// journal and the request is rebuilt from what the journal holds for the
// session's current epoch: the request sent is never the in-memory
// transcript.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/context_reads.hpp"
#include "journal/session_events.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/service/counted_turn.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view durable_history_required =
    "context.recoverable: durable agent history requires database access";

struct AdmittedTurn {
  // The request to send, built and counted once and already recorded as
  // dispatched.
  model::CountedTurn counted;
  // The deferred tools of the epoch's pinned request it was built from.
  std::optional<std::vector<model::ModelToolDefinition>> deferred_tools;
};

// The turn as admitted, or the text that ends it.
std::expected<AdmittedTurn, std::string> admit_turn_context(OrchestratorRun& run, std::string_view mode_text,
                                                            model::ModelTurnRequest request);

}  // namespace morvane::orchestrator::turn
