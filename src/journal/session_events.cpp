/*
 * Reads and writes a session's epochs and events inside a transaction the caller holds. An append
 * first rewrites the payload according to its kind and then inserts the row. A load runs in a
 * fixed order: purge flag, current epoch row, checksums, pinned request, and last the parsed
 * prefix, which may come from a keep shared between loads. Replay reads the events back in
 * sequence order and checks each one. Each step returns its error as text, and the first failure
 * ends the operation.
 */
#include "journal/session_events.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/agent_history/event_rows.hpp"
#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/detail/kept_prefixes.hpp"
#include "journal/payloads.hpp"
#include "journal/read_reuse.hpp"
#include "journal/stored_checksum.hpp"
#include "model/codecs/native_media.hpp"
#include "utils/ids.hpp"

namespace morvane::journal {
namespace {

using Text = std::expected<std::string, std::string>;

// Kinds whose payload is decoded as model::Content when appended. "tool_outcome" is left out
// because its payload is handled as plain JSON, and a kind in neither group is stored exactly as
// given.
bool is_message_kind(std::string_view kind) {
  for (const std::string_view k :
       {"user", "result", "legacy", "provider", "environment", "prepared_result", "attachment_snapshot"}) {
    if (kind == k) return true;
  }
  return false;
}

std::expected<bool, std::string> session_purged(db::Transaction& tx, std::string_view session) {
  // A session without a row gives an empty optional, which compares unequal to 1. An unknown
  // session therefore counts as not purged, and the load goes on to report it as missing.
  auto flag = tx.query_optional(
      "SELECT invalidated FROM agent_sessions WHERE id=?1", [](const db::Statement& row) { return row.column_int64(0); },
      session);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return *flag == 1;
}

// The pinned request: the text of the newest user event before the epoch's
// live history, while the epoch's first request was built with it pinned.
// A user message that arrives later leaves the pin in place: the provider
// was shown it, and dropping it would rewrite what the epoch exposed.
std::expected<std::optional<std::string>, std::string> pinned_request(db::Transaction& tx, std::string_view session,
                                                                      std::int64_t epoch,
                                                                      std::int64_t retained_seq) {
  // With user events at 3 and 12, retained_seq 10 and a first request through 11, event 3 is the
  // candidate. No user event lies in 10 to 11, so its text is pinned although event 12 exists. Had
  // the first request gone through 12, nothing would be pinned.
  auto pinned = tx.query_optional(
      "SELECT seq,payload,payload_hash FROM agent_events WHERE session_id=?1 AND kind='user' AND seq<?2 "
      "ORDER BY seq DESC LIMIT 1",
      [](const db::Statement& row) { return StoredUserEvent{row.column_int64(0), row.column_text(1), row.column_text(2)}; },
      session, retained_seq);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  // No user event before the retained history means there is nothing to pin.
  if (!*pinned) return std::nullopt;
  // The epoch's first request fixes which user events it was built with.
  auto first_through = tx.query_optional(
      "SELECT through_seq FROM agent_requests WHERE session_id=?1 AND epoch=?2 ORDER BY rowid LIMIT 1",
      [](const db::Statement& row) { return row.column_int64(0); }, session, epoch);
  if (!first_through) return std::unexpected(std::move(first_through.error()));
  // Before the epoch's first request is stored there is no upper bound, so any user event from
  // retained_seq onward removes the pin.
  const std::int64_t through = first_through->value_or(std::numeric_limits<std::int64_t>::max());
  auto retained_user = tx.query_one(
      "SELECT EXISTS(SELECT 1 FROM agent_events WHERE session_id=?1 AND kind='user' AND seq>=?2 AND seq<=?3)",
      [](const db::Statement& row) { return row.column_int64(0) != 0; }, session, retained_seq, through);
  if (!retained_user) return std::unexpected(std::move(retained_user.error()));
  if (*retained_user) return std::nullopt;
  return journal_user_event_text(session, **pinned, pinned_checksum_error);
}

// An attachment given inline ("mimeType" and "base64") keeps only its payload reference.
std::expected<void, std::string> snapshot_attachment(db::Transaction& tx, std::string_view session,
                                                     model::Content& content) {
  // Content that is not text, or whose JSON is not an object with both fields as strings, is left
  // as it is and counts as success. Text that fails to decode as JSON is an error and stops the
  // append.
  auto* message = std::get_if<model::TextContent>(&content);
  if (message == nullptr) return {};
  auto value = journal_decode_payload<nlohmann::json>(message->content);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return {};
  const auto mime = value->find("mimeType");
  const auto base64 = value->find("base64");
  if (mime == value->end() || !mime->is_string() || base64 == value->end() || !base64->is_string()) return {};
  // This must come before the erase below: both arguments refer to strings held inside *value, and
  // erasing "base64" destroys one of them.
  auto reference = journal_decode_media(tx, session, mime->get_ref<const std::string&>(),
                                        base64->get_ref<const std::string&>());
  if (!reference) return std::unexpected(std::move(reference.error()));
  value->erase("base64");
  (*value)["payloadRef"] = std::move(*reference);
  // The message text is rewritten from the changed object, so the inline data is gone from what
  // gets stored.
  message->content = journal_json_text(*value);
  return {};
}

Text normalise_message(db::Transaction& tx, std::string_view session, std::string_view kind,
                       std::string_view payload) {
  auto content = journal_decode_payload<model::Content>(payload);
  if (!content) return std::unexpected(std::move(content.error()));
  // Media handling applies to every message kind and comes before the attachment step, so that
  // step sees the content this call leaves behind.
  if (auto done = journal_media_data_url(tx, session, *content, true); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // Restricted to this kind because the step decodes the message text as JSON, which the text of
  // an ordinary user message need not be.
  if (kind == "attachment_snapshot") {
    if (auto done = snapshot_attachment(tx, session, *content); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  // The content is encoded again from its decoded form, so the stored text can differ from the
  // caller's bytes even when no media was found.
  return journal_encode_content(*content);
}

// Works on the decoded JSON and returns it serialised again. A payload that does not decode, or a
// failed check of what the outcome reuses, stops the append before a row is written.
Text normalise_outcome(db::Transaction& tx, std::string_view session, std::string_view payload) {
  auto value = journal_decode_payload<nlohmann::json>(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto done = journal_reused_result(tx, session, *value, true); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return journal_json_text(*value);
}

// Every check of a load; the prefix is copied out only when the caller reads it.
std::expected<std::optional<JournalSession>, std::string> load_session(db::Transaction& tx, std::string_view session,
                                                                       bool with_prefix) {
  // Asked separately from the join below, which finds no row when the epoch is gone. Without this
  // query a purged session that lost its epoch rows would look like one that never existed.
  auto purged = session_purged(tx, session);
  if (!purged) return std::unexpected(std::move(purged.error()));
  if (*purged) return std::unexpected(std::string(purged_history_error));

  // Carries the columns that are needed for checking but are not part of the JournalSession handed
  // to callers.
  struct EpochRow {
    JournalSession session;
    std::string prefix_json;
    std::optional<std::string> prefix_hash;
    std::optional<std::string> checkpoint_hash;
    bool invalidated = false;
  };
  // The join selects only the epoch the session row points to; rows of other epochs are not seen.
  // The column numbers in the callback follow the order of the select list, so both must change
  // together.
  auto row = tx.query_optional(
      "SELECT e.epoch,e.prefix_json,e.config_hash,e.checkpoint,e.retained_seq,s.invalidated,e.prefix_hash,"
      "e.checkpoint_hash\n"
      "         FROM agent_sessions s JOIN agent_epochs e ON e.session_id=s.id AND e.epoch=s.epoch WHERE s.id=?1",
      [](const db::Statement& r) {
        EpochRow epoch;
        epoch.session.epoch = r.column_int64(0);
        epoch.prefix_json = r.column_text(1);
        epoch.session.config_hash = r.column_text(2);
        epoch.session.checkpoint = r.column_optional_text(3);
        epoch.session.retained_seq = r.column_int64(4);
        epoch.invalidated = r.column_int64(5) == 1;
        epoch.prefix_hash = r.column_optional_text(6);
        epoch.checkpoint_hash = r.column_optional_text(7);
        return epoch;
      },
      session);
  if (!row) return std::unexpected(std::move(row.error()));
  // Either the session or its current epoch row is missing. That is an empty result, not an error.
  if (!*row) return std::nullopt;
  if ((*row)->invalidated) return std::unexpected(std::string(purged_history_error));
  // Only the session and the prefix text are moved out of the row; its two hashes are still read
  // below.
  JournalSession loaded = std::move((*row)->session);
  const std::string prefix_json = std::move((*row)->prefix_json);
  // Both texts reach the provider: a damaged byte must stop the turn, not be sent.
  const StoredAt prefix_at{session, "agent_epochs", loaded.epoch, "prefix_json"};
  // A hit skips both the checksum and the JSON parse. Prefixes are put there at the end of this
  // function, after both have passed.
  std::shared_ptr<const model::ModelTurnRequest> kept = journal_kept_prefix(prefix_json, (*row)->prefix_hash);
  if (!kept) {
    if (auto sound =
            journal_check_stored_if_kept(prefix_at, prefix_json, (*row)->prefix_hash, epoch_prefix_checksum_error);
        !sound) {
      return std::unexpected(std::move(sound.error()));
    }
  }
  // A hash without a checkpoint is checked too, with the text taken as empty, so a checkpoint that
  // was lost from its row does not pass for one that was never written.
  if (loaded.checkpoint || (*row)->checkpoint_hash) {
    const StoredAt checkpoint_at{session, "agent_epochs", loaded.epoch, "checkpoint"};
    auto sound = journal_check_stored_if_kept(checkpoint_at, loaded.checkpoint.value_or(""), (*row)->checkpoint_hash,
                                      epoch_checkpoint_checksum_error);
    if (!sound) return std::unexpected(std::move(sound.error()));
  }

  // Also runs when the caller only asks whether the session exists, so a damaged pinned request
  // fails that question as well.
  auto pinned = pinned_request(tx, session, loaded.epoch, loaded.retained_seq);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  loaded.pinned_request = std::move(*pinned);

  if (kept) {
    // The kept prefix is shared and const, so it is copied, not moved. Callers that do not read
    // the prefix avoid that copy.
    if (with_prefix) loaded.prefix = *kept;
    return loaded;
  }
  // Parsed even when the caller does not want the prefix, so that invalid stored JSON is reported
  // to each caller alike.
  auto prefix = model::model_turn_request_from_json(prefix_json);
  if (!prefix) return std::unexpected(std::string(invalid_journal_data_prefix) + prefix.error());
  // Has to precede the move below, which would leave an emptied request to keep.
  journal_keep_prefix(prefix_json, *prefix);
  if (with_prefix) loaded.prefix = std::move(*prefix);
  return loaded;
}

}  // namespace

std::expected<std::optional<JournalSession>, std::string> journal_load_session(db::Transaction& tx,
                                                                               std::string_view session) {
  return load_session(tx, session, true);
}

std::expected<std::int64_t, std::string> journal_append_event(db::Transaction& tx, std::string_view session,
                                                              std::string_view source_id, std::string_view kind,
                                                              std::string_view payload) {
  // Starts as the unchanged payload, which is what kinds matching neither branch store. Holding
  // the expected type lets both branches share the one error check below.
  Text stored = std::string(payload);
  if (kind == "tool_outcome") {
    stored = normalise_outcome(tx, session, payload);
  } else if (is_message_kind(kind)) {
    stored = normalise_message(tx, session, kind, payload);
  }
  if (!stored) return std::unexpected(std::move(stored.error()));
  return db::agent_history::append_event_row(tx.connection(), session, source_id, kind, *stored);
}

std::expected<void, std::string> journal_open_epoch(db::Transaction& tx, std::string_view session,
                                                    const JournalSession& next, std::string_view reason,
                                                    std::int64_t previous_epoch) {
  // Encoded once, so that the stored prefix_json and its prefix_hash are made from the same bytes;
  // a later load compares exactly these two.
  const std::string prefix = journal_encode_request(next.prefix);
  if (auto done = tx.run(
          "INSERT INTO agent_epochs(session_id,epoch,prefix_json,config_hash,checkpoint,retained_seq,reason,"
          "previous_epoch,prefix_hash,checkpoint_hash) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
          session, next.epoch, prefix, next.config_hash, next.checkpoint, next.retained_seq, reason, previous_epoch,
          journal_event_hash(prefix), journal_optional_hash(next.checkpoint));
      !done) {
    return done;
  }
  // The session is pointed at the epoch only after the epoch's row is in. Loading joins the two,
  // so a session naming an epoch without a row would load as nothing.
  return tx.run("UPDATE agent_sessions SET epoch=?2 WHERE id=?1", session, next.epoch);
}

std::expected<std::optional<StoredUserEvent>, std::string> journal_latest_user_event(db::Transaction& tx,
                                                                                    std::string_view session) {
  // Unlike the pinned request, this has no bound on the sequence, so the event may lie before or
  // after the retained history.
  return tx.query_optional(
      "SELECT seq,payload,payload_hash FROM agent_events WHERE session_id=?1 AND kind='user' ORDER BY seq DESC LIMIT 1",
      [](const db::Statement& row) {
        return StoredUserEvent{row.column_int64(0), row.column_text(1), row.column_text(2)};
      },
      session);
}

std::expected<std::string, std::string> journal_user_event_text(std::string_view session, const StoredUserEvent& event,
                                                                std::string_view checksum_error) {
  // The checksum covers the stored text and is compared before decoding, so a damaged payload
  // gives the caller's own error and not a decoding one.
  if (auto sound = journal_check_stored({session, "agent_events", event.seq, "payload"}, event.payload,
                                        event.payload_hash, checksum_error);
      !sound) {
    return std::unexpected(std::move(sound.error()));
  }
  auto content = journal_decode_payload<model::Content>(event.payload);
  if (!content) return std::unexpected(std::move(content.error()));
  return model::model_tool_result_value(*content);
}

std::expected<std::int64_t, std::string> journal_append_environment(db::Transaction& tx, std::string_view session,
                                                                    std::string_view id_prefix,
                                                                    const nlohmann::json& value) {
  const model::Content content(model::TextContent{model::ModelMessageRole::User, journal_json_text(value), {}});
  // The source id is new on every call, so sending an equal value twice adds two events; the
  // idempotence of the append does not merge them.
  return journal_append_event(tx, session, new_prefixed_id(id_prefix), "environment", journal_encode_content(content));
}

std::expected<std::vector<ReplayedEvent>, std::string> journal_replay_events(db::Transaction& tx,
                                                                             std::string_view session,
                                                                             std::int64_t from_seq) {
  // These are the message kinds without "attachment_snapshot". A new kind that should be both
  // normalised and replayed has to be added here and in is_message_kind.
  return tx.query_rows(
      "SELECT seq,kind,payload,payload_hash FROM agent_events WHERE session_id=?1 AND seq>=?2 AND kind IN "
      "('user','environment','provider','result','prepared_result','legacy') ORDER BY seq",
      [&](const db::Statement& row) -> std::expected<ReplayedEvent, std::string> {
        auto checked = journal_checksum_row(tx, session, row.column_int64(0), row.column_text(1), row.column_text(2),
                                            row.column_text(3));
        if (!checked) return std::unexpected(std::move(checked.error()));
        ReplayedEvent event{checked->seq, std::move(checked->kind), std::move(checked->message),
                            checked->media_count, {}};
        // The checksum held, so the stored text is the 64 digits.
        const std::string hash = row.column_text(3);
        // The cut to the array's size keeps the copy within its 64 characters. The text is held in
        // a local string because the view needs it alive during the copy.
        std::ranges::copy(std::string_view(hash).substr(0, event.payload_hash.size()), event.payload_hash.begin());
        return event;
      },
      session, from_seq);
}

std::expected<bool, std::string> journal_session_exists(db::Transaction& tx, std::string_view session) {
  // Runs every check of a full load but skips copying the prefix, since only the presence of a
  // result matters.
  auto loaded = load_session(tx, session, false);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return loaded->has_value();
}

std::expected<std::int64_t, std::string> journal_last_seq(db::Transaction& tx, std::string_view session) {
  // next_seq is one past the last sequence: a value of 8 gives 7, and a value of 1 gives 0, below
  // the default retained_seq of 1.
  return tx.query_one(
      "SELECT next_seq-1 FROM agent_sessions WHERE id=?1", [](const db::Statement& row) { return row.column_int64(0); },
      session);
}

}  // namespace morvane::journal
