#include "db/agent_history/event_rows.hpp"

#include "db/connection.hpp"
#include "utils/sha256.hpp"

#include <optional>

namespace morvane::db::agent_history {
namespace {

using Seq = std::expected<std::int64_t, std::string>;

// Some(seq) when the identity already holds this content, none when it is free.
std::expected<std::optional<std::int64_t>, std::string> existing_event(Connection& tx, std::string_view session,
                                                                       std::string_view source_id,
                                                                       std::string_view kind, std::string_view hash) {
  auto stmt = tx.cached("SELECT seq,kind,payload_hash FROM agent_events WHERE session_id=?1 AND source_id=?2");
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  if (auto bound = stmt->bind_all(session, source_id); !bound) return std::unexpected(std::move(bound.error().message));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error().message));
  if (!*row) return std::nullopt;
  if (stmt->column_text(1) == kind && stmt->column_text(2) == hash) return stmt->column_int64(0);
  return std::unexpected(std::string(identity_taken_error));
}

Seq allocate_seq(Connection& tx, std::string_view session) {
  auto stmt = tx.cached("UPDATE agent_sessions SET next_seq=next_seq+1 WHERE id=?1 RETURNING next_seq-1");
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  auto row = stmt->bind(1, session);
  if (row) row = stmt->step_row();
  if (!row) return std::unexpected(std::move(row.error().message));
  const std::int64_t seq = stmt->column_int64(0);
  if (auto rest = stmt->run(); !rest) return std::unexpected(std::move(rest.error().message));
  return seq;
}

}  // namespace

std::string event_payload_hash(std::string_view payload) { return sha256_hex(payload); }

Seq append_event_row(Connection& tx, std::string_view session, std::string_view source_id, std::string_view kind,
                     std::string_view payload) {
  const std::string hash = event_payload_hash(payload);
  auto existing = existing_event(tx, session, source_id, kind, hash);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return **existing;
  auto seq = allocate_seq(tx, session);
  if (!seq) return seq;
  auto stmt = tx.cached(
      "INSERT INTO agent_events(session_id,seq,source_id,kind,payload,payload_hash) VALUES (?1,?2,?3,?4,?5,?6)");
  if (!stmt) return std::unexpected(std::move(stmt.error().message));
  auto done = stmt->bind_all(session, *seq, source_id, kind, payload, hash);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(std::move(done.error().message));
  return *seq;
}

}  // namespace morvane::db::agent_history
