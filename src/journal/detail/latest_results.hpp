#pragma once

#include <span>
#include <vector>

#include "journal/session_events.hpp"
#include "model/records/model_content.hpp"

namespace morvane::journal {

// Appends the messages of replayed events as a provider is sent them: a call
// whose result was replaced keeps one result, its latest, where its first
// stood (right after the call, as every provider wants it).
void append_latest_results(std::vector<model::Content>& messages, std::span<const ReplayedEvent> events);

}  // namespace morvane::journal
