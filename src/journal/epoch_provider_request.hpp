#pragma once

#include <expected>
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

}  // namespace morvane::journal
