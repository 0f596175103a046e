/*
 * Copies a range of a parent session's events into a target session within the caller's
 * transaction. journal_replay_range loads the whole range first, sets the target's counter, then
 * checks each row and appends it in a form chosen by its kind. Tool outcomes pass through
 * copied_outcome and message kinds through wrapped_message, while the remaining kinds keep their
 * payload. The first error returns at once and leaves earlier appends in the open transaction, so
 * undoing them is up to its owner.
 */
#include "journal/worker_seed.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/payloads.hpp"
#include "journal/read_reuse.hpp"
#include "journal/stored_checksum.hpp"

namespace morvane::journal {
namespace {

struct ParentRow {
  std::int64_t seq = 0;
  std::string kind;
  std::string payload;
  std::string payload_hash;
  std::string source_id;
};

// "legacy" is on the list although it is also the kind given to wrapped rows, so a parent that was
// itself seeded has its wrapped messages wrapped once more.
bool is_copied_message_kind(std::string_view kind) {
  for (const std::string_view k : {"user", "environment", "provider", "result", "prepared_result", "legacy"}) {
    if (kind == k) return true;
  }
  return false;
}

std::expected<std::string, std::string> copied_outcome(db::Transaction& tx, std::string_view parent,
                                                       std::string_view payload) {
  auto value = journal_decode_payload<nlohmann::json>(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto done = journal_reused_result(tx, parent, *value, false); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // nlohmann's erase by key throws on a value that is not an object, so this test has to come
  // before it. The key goes only after journal_reused_result has seen the value with it still in
  // place.
  if (!value->is_object()) return std::unexpected(std::string(invalid_raw_result_error));
  value->erase("reusedFrom");
  return journal_json_text(*value);
}

// Media is resolved from the parent to the target before the text is wrapped. A "user" row 7 of
// parent p saying "hi" turns into a JSON object with content "hi", historicalSource "seed:p:7" and
// kind "user", plus the fixed interpretation text.
std::expected<std::string, std::string> wrapped_message(db::Transaction& tx, std::string_view parent,
                                                        std::string_view target, const ParentRow& row,
                                                        const std::string& source_id) {
  auto content = journal_decode_payload<model::Content>(row.payload);
  if (!content) return std::unexpected(std::move(content.error()));
  auto resolved = journal_resolve_native_media(tx, parent, target, std::move(*content));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Content of another type than TextContent gives a null pointer here: the wrapper is still
  // written, with an empty content string and no media.
  auto* text = std::get_if<model::TextContent>(&*resolved);
  model::TextContent wrapped{model::ModelMessageRole::User, {}, {}};
  nlohmann::json wrapper = nlohmann::json::object();
  wrapper["content"] = text != nullptr ? text->content : std::string();
  wrapper["historicalSource"] = source_id;
  wrapper["interpretation"] = parent_history_interpretation;
  wrapper["kind"] = row.kind;
  wrapped.content = journal_json_text(wrapper);
  if (text != nullptr) wrapped.media = std::move(text->media);
  return journal_encode_content(model::Content(std::move(wrapped)));
}

}  // namespace

std::expected<void, std::string> journal_replay_range(db::Transaction& tx, std::string_view target,
                                                      const WorkerSeed& seed) {
  const std::string_view parent = seed.parent_session;
  auto exists = journal_session_exists(tx, parent);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::unexpected(std::string(worker_source_missing_error));

  auto rows = tx.query_rows(
      "SELECT seq,kind,payload,payload_hash,source_id FROM agent_events WHERE session_id=?1 AND seq BETWEEN ?2 AND ?3 "
      "ORDER BY seq",
      [](const db::Statement& r) {
        return ParentRow{r.column_int64(0), r.column_text(1), r.column_text(2), r.column_text(3), r.column_text(4)};
      },
      parent, seed.from_seq, seed.through_seq);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Rows come in seq order, so the last one shows whether the range reaches its end: for 5 to 9, a
  // last row of 8 is refused, as is an empty result.
  if (rows->empty() || rows->back().seq != seed.through_seq) {
    return std::unexpected(std::string(worker_range_incomplete_error));
  }
  // This runs before the first append, so that a range starting at 12 is numbered from 12 in the
  // target.
  if (auto done = tx.run("UPDATE agent_sessions SET next_seq=?2 WHERE id=?1", target, seed.from_seq); !done) {
    return std::unexpected(std::move(done.error()));
  }

  for (const ParentRow& row : *rows) {
    // The checksum belongs to the payload as stored, so it is compared before the branches below
    // decode or rewrite it.
    if (auto sound = journal_check_stored({parent, "agent_events", row.seq, "payload"}, row.payload,
                                          row.payload_hash, worker_checksum_error);
        !sound) {
      return std::unexpected(std::move(sound.error()));
    }
    const std::string source_id = fmt::format("seed:{}:{}", parent, row.seq);
    std::expected<std::int64_t, std::string> appended;
    if (row.kind == "tool_outcome") {
      auto payload = copied_outcome(tx, parent, row.payload);
      if (!payload) return std::unexpected(std::move(payload.error()));
      appended = journal_append_event(tx, target, source_id, row.kind, *payload);
    } else if (is_copied_message_kind(row.kind)) {
      auto payload = wrapped_message(tx, parent, target, row, source_id);
      if (!payload) return std::unexpected(std::move(payload.error()));
      // The row's own kind survives only inside the wrapper, since the event is stored as
      // "legacy".
      appended = journal_append_event(tx, target, source_id, "legacy", *payload);
    } else if (row.kind == "attachment_snapshot") {
      if (auto done = journal_copy_attachment_snapshot(tx, parent, target, row.kind, row.payload); !done) {
        return std::unexpected(std::move(done.error()));
      }
      // A snapshot keeps the parent row's source_id, where the other branches use the seed id
      // built above.
      appended = journal_append_event(tx, target, row.source_id, row.kind, row.payload);
    } else {
      appended = journal_append_event(tx, target, source_id, row.kind, row.payload);
    }
    if (!appended) return std::unexpected(std::move(appended.error()));
  }
  return {};
}

}  // namespace morvane::journal
