#pragma once

// Around the iterations of one turn: the working task seeded from the user's
// request, the note of persistent artifacts, suspended calls put back on
// resume, and the iteration's end turned into the loop outcome.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

inline constexpr std::string_view persistent_artifacts_heading = "Persistent artifacts available to this run:\n{}";

// Writes the turn's end to the journal when the step ends the turn (its
// failure is the run's), clears the working task then, and gives the outcome.
std::expected<LoopStep, std::string> record_turn_end(OrchestratorRun& run, TurnStep step);

// A task from the newest user message when the state has none.
records::RunSessionState seed_active_task(records::RunSessionState state,
                                          const std::vector<records::MessageRecord>& messages);

std::string format_persistent_artifacts_note(const std::vector<chat::ConversationArtifactRow>& artifacts);

// Puts the calls suspended for a process node's file access back in place of
// the pending ones and clears the approval fields.
void clear_pending_turn_state(records::RunSessionState& state);

bool session_state_is_blank(const records::RunSessionState& state);

}  // namespace morvane::orchestrator
