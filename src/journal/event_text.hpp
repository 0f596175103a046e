#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "journal/session_events.hpp"

namespace morvane::journal {

// Replayed events as plain text for a model, each with its seq, kind and
// role, and one line per attached medium.
std::expected<std::string, std::string> render_events_text(std::span<const ReplayedEvent> events);

// The newest groups of events (a group starts at a "provider" or "user"
// event) that fit the token limit, oldest first; the first group that does
// not fit ends the walk.
std::expected<std::string, std::string> journal_export_results(std::span<const ReplayedEvent> events,
                                                               std::uint64_t token_limit);

}  // namespace morvane::journal
