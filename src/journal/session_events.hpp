#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model/records/model_content.hpp"
#include "model/records/model_turn_request.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view purged_history_error =
    "context.recoverable: history was explicitly purged; start a new conversation";
inline constexpr std::string_view pinned_checksum_error = "context.recoverable: pinned request checksum mismatch";

// A session's current epoch as loaded.
struct JournalSession {
  std::int64_t epoch = 0;
  model::ModelTurnRequest prefix;
  std::string config_hash;
  std::optional<std::string> checkpoint;
  std::int64_t retained_seq = 1;
  // The latest user request when the epoch no longer retains its event.
  std::optional<std::string> pinned_request;
};

struct ReplayedEvent {
  std::int64_t seq = 0;
  std::string kind;
  model::Content content;
  // The event's own media and those inside its provider items; none means
  // the event renders as its plain text.
  std::size_t media_count = 0;
  // The stored payload's checksum (lower-case hex): what is built from the
  // event is kept under it. Held in place, so that a walk over many events
  // compares them without following a pointer for each.
  std::array<char, 64> payload_hash{};
};

// All of these run inside a storage operation's transaction.

// Nothing when the session or its current epoch does not exist.
std::expected<std::optional<JournalSession>, std::string> journal_load_session(db::Transaction& tx,
                                                                               std::string_view session);

// The one way an event enters the journal: the payload is normalised by kind
// (messages get their media snapshotted, tool outcomes are checked against
// what they reuse) and appended idempotently by source id.
std::expected<std::int64_t, std::string> journal_append_event(db::Transaction& tx, std::string_view session,
                                                              std::string_view source_id, std::string_view kind,
                                                              std::string_view payload);

// Stores `next` (all but its pinned request) and makes it the session's
// current epoch.
std::expected<void, std::string> journal_open_epoch(db::Transaction& tx, std::string_view session,
                                                    const JournalSession& next, std::string_view reason,
                                                    std::int64_t previous_epoch);

// The session's newest "user" event as stored, not yet checked.
struct StoredUserEvent {
  std::int64_t seq = 0;
  std::string payload;
  std::string payload_hash;
};
std::expected<std::optional<StoredUserEvent>, std::string> journal_latest_user_event(db::Transaction& tx,
                                                                                    std::string_view session);
// The event's request text once its checksum holds; `checksum_error` otherwise.
std::expected<std::string, std::string> journal_user_event_text(std::string_view session, const StoredUserEvent& event,
                                                                std::string_view checksum_error);

// An "environment" event telling the model `value` (its canonical text as a
// user message), under a new source id beginning with `id_prefix`.
std::expected<std::int64_t, std::string> journal_append_environment(db::Transaction& tx, std::string_view session,
                                                                    std::string_view id_prefix,
                                                                    const nlohmann::json& value);

// The replayable events with seq >= from_seq, media resolved to data URLs.
std::expected<std::vector<ReplayedEvent>, std::string> journal_replay_events(db::Transaction& tx,
                                                                             std::string_view session,
                                                                             std::int64_t from_seq);

// Whether the session has a current epoch; load errors (purged, corrupt) fail.
std::expected<bool, std::string> journal_session_exists(db::Transaction& tx, std::string_view session);

std::expected<std::int64_t, std::string> journal_last_seq(db::Transaction& tx, std::string_view session);

}  // namespace morvane::journal
