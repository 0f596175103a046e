/*
 * Takes steering messages from 'queued' to 'injected' and copies each into the transcript as a
 * user message on the way. Injection lists the queue, inserts one message and marks one row per
 * entry, then touches the conversation once. All of it shares the caller's transaction and stops
 * at the first error, so the caller must roll back then or keep a half-moved queue.
 */
#include "chat/steering_queue.hpp"

#include "db/connection.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::run;

std::expected<std::string, std::string> insert_queued_steer(db::Transaction& tx, std::string_view conversation_id,
                                                            std::string_view content, std::string_view created_at,
                                                            const IdMaker& make_id) {
  std::string id = make_id("steer");
  auto inserted = run(tx,
                      "INSERT INTO pending_chat_steers (id, conversation_id, content, created_at, status) "
                      "VALUES (?1, ?2, ?3, ?4, 'queued')",
                      id, conversation_id, content, created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

std::expected<std::vector<QueuedSteer>, std::string> list_queued_steers(db::Transaction& tx,
                                                                        std::string_view conversation_id) {
  // The rowid decides between messages with equal times. The limit is the number in
  // kMaxQueuedSteers written out, so the two change together.
  return collect(bound(tx,
                       "SELECT id, content, created_at FROM pending_chat_steers WHERE conversation_id = ?1 "
                       "AND status = 'queued' ORDER BY created_at ASC, rowid ASC LIMIT 100",
                       conversation_id),
                 [](const db::Statement& row) {
                   return QueuedSteer{row.column_text(0), row.column_text(1), row.column_text(2)};
                 });
}

std::expected<bool, std::string> has_queued_steers(db::Transaction& tx, std::string_view conversation_id) {
  // EXISTS yields one row, 0 or 1, even for an empty queue, so there is a row to read either way.
  return tx.query_one(
      "SELECT EXISTS(SELECT 1 FROM pending_chat_steers WHERE conversation_id = ?1 AND status = 'queued')",
      [](const db::Statement& row) { return row.column_int64(0) != 0; }, conversation_id);
}

std::expected<std::vector<std::string>, std::string> inject_queued_steers(db::Transaction& tx,
                                                                          std::string_view conversation_id,
                                                                          std::string_view run_id,
                                                                          std::string_view injected_at,
                                                                          const IdMaker& make_id) {
  // One call takes at most one list: with 130 messages waiting, 100 are injected and 30 stay
  // queued for a later call.
  auto queued = list_queued_steers(tx, conversation_id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  std::vector<std::string> message_ids;
  for (const QueuedSteer& steer : *queued) {
    std::string message_id = make_id("msg");
    // Messages of one call share the same time. The full transcript orders equal times by rowid,
    // so inserting in queue order keeps that order there.
    auto inserted = run(tx,
                        "INSERT INTO execution_messages (id, conversation_id, role, agent_name, content, created_at, "
                        "parent_message_id) VALUES (?1, ?2, 'user', NULL, ?3, ?4, NULL)",
                        message_id, conversation_id, steer.content, injected_at);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // Leaving 'queued' keeps the next call from injecting the message again; the row also records
    // which run and message took it.
    auto marked = run(tx,
                      "UPDATE pending_chat_steers SET status = 'injected', injected_run_id = ?1, "
                      "injected_message_id = ?2, injected_at = ?3 WHERE id = ?4",
                      run_id, message_id, injected_at, steer.id);
    if (!marked) return std::unexpected(std::move(marked.error()));
    message_ids.push_back(std::move(message_id));
  }
  // With an empty queue nothing is written, and the conversation keeps its update time.
  if (!message_ids.empty()) {
    auto touched = run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", injected_at, conversation_id);
    if (!touched) return std::unexpected(std::move(touched.error()));
  }
  return message_ids;
}

}  // namespace morvane::chat
