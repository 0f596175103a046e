#pragma once

// Before a model turn sends anything, its situation is admitted into the run
// journal and the request is rebuilt from what the journal holds for the
// session's current epoch: the request sent is never the in-memory
// transcript.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "journal/context_reads.hpp"
#include "journal/session_events.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "services/model/records/model_turn_request.hpp"

namespace morvane::orchestrator::turn {

inline constexpr std::string_view durable_history_required =
    "context.recoverable: durable agent history requires database access";
inline constexpr std::string_view epoch_operations_unavailable =
    "context.recoverable: the journal cannot open a new epoch in this build";

// The epoch operations of the journal: a new epoch for a changed
// configuration, and a compacted one. Both answer the new session state.
struct EpochOperations {
  std::function<std::expected<journal::JournalSession, std::string>(
      const std::string& session_key, const journal::JournalSession& state, const journal::PreparedEvents& events,
      const model::ModelTurnRequest& prefix, const std::string& config_hash)>
      transition;
  std::function<std::expected<journal::JournalSession, std::string>(
      OrchestratorRun& run, const std::string& session_key, const journal::JournalSession& state,
      const journal::PreparedEvents& events, const model::ModelTurnRequest& prefix, const std::string& config_hash,
      std::string_view reason)>
      compaction;
};

// The pinned request with the epoch's checkpoint, its second text and the
// prepared events as messages.
model::ModelTurnRequest materialize_turn_request(const journal::JournalSession& state,
                                                 const std::vector<journal::ReplayedEvent>& events);

// The request to send, already recorded as dispatched; or the text that ends the turn.
std::expected<model::ModelTurnRequest, std::string> admit_turn_context(OrchestratorRun& run, std::string_view mode_text,
                                                                       model::ModelTurnRequest request,
                                                                       const EpochOperations& epochs = {});

}  // namespace morvane::orchestrator::turn
