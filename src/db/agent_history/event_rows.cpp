/*
 * Appends events to a session's history under consecutive sequence numbers and makes repeated
 * appends harmless. An append hashes the payload, looks up the source id together with the
 * session's counter, and then either returns the sequence already assigned, refuses differing
 * content, or inserts the event and advances the counter. The insert and the counter update must
 * take effect together, or the next append would be offered a number already in use.
 */
#include "db/agent_history/event_rows.hpp"

#include "db/connection.hpp"
#include "utils/sha256.hpp"

#include <optional>

namespace morvane::db::agent_history {
namespace {

using Seq = std::expected<std::int64_t, std::string>;

struct Slot {
  std::optional<std::int64_t> existing;  // the identity already holds this content
  std::int64_t next_seq = 0;
};

// One look-up for both the identity and the session's next sequence; the
// single writer then keeps the counter with a plain UPDATE.
std::expected<Slot, std::string> find_slot(Connection& tx, std::string_view session, std::string_view source_id,
                                           std::string_view kind, std::string_view hash) {
  // The left join returns the session's counter even when the source id is new; the event columns
  // are then null.
  auto stmt = tx.cached(
      "SELECT s.next_seq,e.seq,e.kind,e.payload_hash FROM agent_sessions s "
      "LEFT JOIN agent_events e ON e.session_id=s.id AND e.source_id=?2 WHERE s.id=?1");
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  if (auto bound = stmt->bind_all(session, source_id); !bound) return std::unexpected(std::move(bound.error().message));
  auto row = stmt->step_row();
  if (!row) return std::unexpected(std::move(row.error().message));
  Slot slot{std::nullopt, stmt->column_int64(0)};
  const bool taken = !stmt->column_is_null(1);
  // Kind and hash must both match. The columns are compared before the reset, while the cursor
  // still stands on the row.
  const bool same = taken && stmt->column_text(2) == kind && stmt->column_text(3) == hash;
  if (taken) slot.existing = stmt->column_int64(1);
  stmt->reset();  // the writes that follow touch both tables this cursor reads
  if (taken && !same) return std::unexpected(std::string(identity_taken_error));
  return slot;
}

}  // namespace

std::string event_payload_hash(std::string_view payload) { return sha256_hex(payload); }

Seq append_event_row(Connection& tx, std::string_view session, std::string_view source_id, std::string_view kind,
                     std::string_view payload) {
  const std::string hash = event_payload_hash(payload);
  auto slot = find_slot(tx, session, source_id, kind, hash);
  if (!slot) return std::unexpected(std::move(slot.error()));
  // A repeated append writes nothing and leaves the counter where it was.
  if (slot->existing) return *slot->existing;
  const std::int64_t seq = slot->next_seq;
  auto stmt = tx.cached(
      "INSERT INTO agent_events(session_id,seq,source_id,kind,payload,payload_hash) VALUES (?1,?2,?3,?4,?5,?6)");
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  auto done = stmt->bind_all(session, seq, source_id, kind, payload, hash);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(std::move(done.error().message));
  auto counter = tx.cached("UPDATE agent_sessions SET next_seq=?2 WHERE id=?1");
  if (!counter) return std::unexpected(std::move(counter.error().message));
  // The counter holds the next free number: with 7 read above, the event is stored as 7 and the
  // counter becomes 8.
  done = counter->bind_all(session, seq + 1);
  if (done) done = counter->run();
  if (!done) return std::unexpected(std::move(done.error().message));
  return seq;
}

}  // namespace morvane::db::agent_history
