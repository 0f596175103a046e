#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_handle.hpp"
#include "journal/session_events.hpp"
#include "model/records/model_turn_request.hpp"

namespace morvane::journal {

inline constexpr std::string_view configuration_history_changed_error =
    "context.recoverable: history changed during configuration transition";

// "agent.configuration.transition": a turn whose configuration hash differs
// from its epoch's opens a new epoch with the new prefix. The old epoch's
// events are copied in; provider-native items and tool results become
// historical user text, since another provider or model cannot replay them.
std::expected<JournalSession, std::string> journal_configuration_transition(const db::DbHandle& handle,
                                                                            std::string session_key,
                                                                            JournalSession session,
                                                                            std::vector<ReplayedEvent> events,
                                                                            std::int64_t through_seq,
                                                                            model::ModelTurnRequest prefix,
                                                                            std::string config_hash);

// "agent.epoch.reopen": an epoch whose recorded requests the journal can no
// longer rebuild is followed by one that replays the same history under the
// same prefix and checkpoint, with no request recorded yet. The session as
// it then loads; "history changed before dispatch" when the epoch or the
// last event moved since `session` and `through_seq` were read.
std::expected<JournalSession, std::string> journal_reopen_epoch(const db::DbHandle& handle, std::string session_key,
                                                                std::int64_t epoch, std::int64_t through_seq);

// The copy of one event in a new configuration's epoch.
std::expected<model::Content, std::string> configuration_copy(const ReplayedEvent& event);

}  // namespace morvane::journal
