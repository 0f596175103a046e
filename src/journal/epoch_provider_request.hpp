#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"
#include "journal/session_events.hpp"
#include "model/service/provider_request.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::journal {

// The provider request of the epoch's next turn for the active endpoint:
// the frozen prefix, the checkpoint and pinned request, then `events`. Where
// the endpoint allows, the events' items are joined from the texts this
// process keeps per session (by seq and payload checksum), so a turn writes
// only the events that are new; else the request is built whole. Either way
// the text is the same.
std::expected<model::PreparedProviderRequest, std::string> journal_epoch_provider_request(
    const db::DbHandle& handle, std::string_view session, const settings::SettingsSnapshot& settings,
    const JournalSession& state, std::span<const ReplayedEvent> events);

// Shows each of `events`' item texts as kept for the session (null where an
// event has none), brought in line with the events as a turn's request
// would be, under the session's lock. False when this process keeps none
// for the session: its requests are built whole.
bool journal_visit_kept_pieces(const db::DbHandle& handle, std::string_view session,
                               std::span<const ReplayedEvent> events,
                               const std::function<void(std::size_t, const model::OpenAiInputPiece*)>& visit);

}  // namespace morvane::journal
