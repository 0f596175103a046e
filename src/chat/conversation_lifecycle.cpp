/*
 * Runs the SQL that creates, renames, finds and deletes conversations, inside a transaction the
 * caller opens and ends. Errors travel back as strings in std::expected, and the strict calls read
 * the number of changed rows to tell a missing conversation from success. Those filter on archived
 * = 0, so an archived conversation looks the same as an unknown one. Deletion keeps a fixed order:
 * count running runs, remove the rows, then queue the folder cleanup.
 */
#include "chat/conversation_lifecycle.hpp"

#include <fmt/format.h>

#include "chat/conversation_summary.hpp"
#include "db/connection.hpp"
#include "workspace/file_jobs.hpp"
#include "workspace/sql_steps.hpp"
#include "utils/text.hpp"

namespace morvane::chat {
namespace {

using storage_steps::bound;
using storage_steps::first_row;
using storage_steps::run;
using storage_steps::sql;

// fmt::runtime puts the format check off to run time, so a placeholder with no matching argument
// throws fmt::format_error instead of failing the build.
std::string not_found(std::string_view id) { return fmt::format(fmt::runtime(kConversationNotFound), shown_id(id)); }

// Meant for queries that yield a row even when nothing matches, as COUNT(*) does with 0: column 0
// is read after a check for errors alone.
std::expected<std::int64_t, std::string> count(db::Transaction& tx, std::string_view text, std::string_view id) {
  auto statement = bound(tx, text, id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = sql(statement->step_row()); !row) return std::unexpected(std::move(row.error()));
  return statement->column_int64(0);
}

}  // namespace

std::expected<void, std::string> insert_conversation(db::Transaction& tx, std::string_view id, std::string_view title,
                                                     std::string_view now, bool hidden) {
  auto inserted = run(tx,
                      "INSERT INTO conversations (id, title, created_at, updated_at, pinned, archived, "
                      "hidden_from_threads) VALUES (?1, ?2, ?3, ?3, 0, 0, ?4)",
                      id, title, now, hidden);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

std::expected<void, std::string> rename_conversation_row(db::Transaction& tx, std::string_view id,
                                                         std::string_view title, std::string_view now) {
  // Arguments bind by position, so title is ?1 and id is ?3; as string views, a swapped pair would
  // still compile.
  auto changed =
      run(tx, "UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3 AND archived = 0", title, now, id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return std::unexpected(not_found(id));
  return {};
}

std::expected<std::int64_t, std::string> delete_conversation_rows(db::Transaction& tx, std::string_view id) {
  // Does not look at archived, so for an archived conversation the artifacts go while the result
  // is 0; a caller has to turn that 0 into an error, as delete_conversation does.
  if (auto removed = run(tx, "DELETE FROM compaction_artifacts WHERE conversation_id = ?1", id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return run(tx, "DELETE FROM conversations WHERE id = ?1 AND archived = 0", id);
}

std::expected<void, std::string> delete_conversation(db::Transaction& tx, std::string_view id,
                                                     std::int64_t now_seconds) {
  // Counted in the transaction of the delete, since a count made earlier could be out of date by
  // then.
  auto chat_runs = count(tx, "SELECT COUNT(*) FROM execution_runs WHERE conversation_id = ?1 AND status = 'running'", id);
  if (!chat_runs) return std::unexpected(std::move(chat_runs.error()));
  auto process_runs =
      count(tx, "SELECT COUNT(*) FROM process_runs WHERE workspace_thread_id = ?1 AND status = 'running'", id);
  if (!process_runs) return std::unexpected(std::move(process_runs.error()));
  // One running run of either kind is enough, so counts of 0 and 1 refuse the delete. An unknown
  // id with no runs passes here and ends in the not-found error below.
  if (*chat_runs > 0 || *process_runs > 0) return std::unexpected(std::string(kStopRunsBeforeDelete));
  auto removed = delete_conversation_rows(tx, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // Returns before the cleanup is queued, so a conversation whose row stayed keeps its folder.
  if (*removed == 0) return std::unexpected(not_found(id));
  return workspace::enqueue_conversation_file_cleanup(tx, id, now_seconds);
}

std::expected<void, std::string> find_open_conversation(db::Transaction& tx, std::string_view id) {
  auto row = first_row(tx, "SELECT id FROM conversations WHERE id = ?1 AND archived = 0", id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(not_found(id));
  return {};
}

std::expected<void, std::string> create_hidden_thread(db::Transaction& tx, std::string_view id, std::string_view title,
                                                      std::string_view now) {
  // pinned and archived are left to the column defaults; find_open_conversation and rename_thread
  // match this row only if archived defaults to 0.
  auto inserted = run(tx,
                      "INSERT INTO conversations (id, title, created_at, updated_at, hidden_from_threads) "
                      "VALUES (?1, ?2, ?3, ?3, 1)",
                      id, title, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

std::expected<void, std::string> rename_thread_blocking(db::Transaction& tx, std::string_view id,
                                                        std::string_view title, std::string_view now) {
  auto changed = run(tx, "UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3", title, now, id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

std::expected<void, std::string> rename_thread(db::Transaction& tx, std::string_view id, std::string_view title,
                                               std::string_view now) {
  auto changed =
      run(tx, "UPDATE conversations SET title = ?1, updated_at = ?2 WHERE id = ?3 AND archived = 0", title, now, id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // The fixed text carries no id, unlike the error of rename_conversation_row for the same update.
  if (*changed == 0) return std::unexpected(std::string(kThreadNotFound));
  return {};
}

std::expected<void, std::string> delete_thread_blocking(db::Transaction& tx, std::string_view id,
                                                        std::int64_t now_seconds) {
  // Takes archived rows too and leaves compaction_artifacts alone, unlike
  // delete_conversation_rows.
  auto removed = run(tx, "DELETE FROM conversations WHERE id = ?1", id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  // With no row removed the call succeeds and queues no cleanup.
  if (*removed == 0) return {};
  return workspace::enqueue_conversation_file_cleanup(tx, id, now_seconds);
}

}  // namespace morvane::chat
