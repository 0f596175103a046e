/*
 * Collects what a process run takes over from a chat thread, and writes the note that such a run
 * has started. The work is done by two functions that take an open transaction, so they can be
 * part of a larger one; two thin wrappers run them as a read or write job of their own. The
 * wrappers copy their arguments into the job.
 */
#include "chat/process_seed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "chat/transcript_storage.hpp"
#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {

using storage_steps::first_row;
using storage_steps::run;

std::expected<ProcessSeedContext, std::string> read_process_seed_context(db::Transaction& tx,
                                                                         std::string_view conversation_id) {
  // EXISTS gives one row holding 0 or 1, so the value decides and not the presence of a row.
  auto session = first_row(tx, "SELECT EXISTS(SELECT 1 FROM agent_sessions WHERE id=?1)", conversation_id);
  if (!session) return std::unexpected(std::move(session.error()));
  const bool journaled = *session && (*session)->column_int64(0) != 0;
  std::optional<std::string> cutoff;
  // Only a thread without a journal session has its planner memory loaded. For a journaled one the
  // cutoff stays empty, and the history is read without one.
  if (!journaled) {
    auto memory = load_planner_memory(tx, conversation_id);
    if (!memory) return std::unexpected(std::move(memory.error()));
    cutoff = std::move(memory->second);
  }
  auto messages = load_history_checking_cutoff(tx, conversation_id, cutoff, kCompactionNotePrefix);
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto artifacts = load_compaction_summaries(tx, conversation_id, true);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  // Superseded and suspended summaries are dropped, so the process does not start from context
  // that is no longer in force.
  std::erase_if(*artifacts, [](const ConversationArtifactRow& row) {
    return row.status == "superseded" || row.status == "suspended";
  });
  return ProcessSeedContext{std::move(*messages), std::move(*artifacts)};
}

std::expected<void, std::string> add_process_started_note(db::Transaction& tx, std::string_view conversation_id,
                                                          std::string_view label, std::string_view now,
                                                          const IdMaker& make_id) {
  const std::string_view trimmed = trim_unicode_whitespace(label);
  // A label of spaces only is trimmed to nothing, so "  " on conversation c1 gives "Process
  // started in thread c1."
  const std::string content =
      fmt::format(fmt::runtime(kProcessStartedNote), trimmed.empty() ? conversation_id : trimmed);
  NewChatMessage note{"assistant", content, std::string(now), {}, std::nullopt, "orchestrator"};
  if (auto inserted = insert_chat_message(tx, conversation_id, {note}, make_id); !inserted) return inserted;
  // The note and updated_at share one time. Matching no row is no error, so the note is kept for
  // an archived thread too.
  auto touched =
      run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2 AND archived = 0", now, conversation_id);
  if (!touched) return std::unexpected(std::move(touched.error()));
  return {};
}

std::expected<ProcessSeedContext, std::string> get_process_seed_context(const db::DbHandle& db,
                                                                        const std::string& conversation_id) {
  return db::db_read(db, kOpGetProcessSeedContext, conversation_id,
                     [conversation_id](db::Transaction& tx) { return read_process_seed_context(tx, conversation_id); });
}

std::expected<void, std::string> append_process_started_note(const db::DbHandle& db,
                                                             const std::string& conversation_id,
                                                             const std::string& label, const std::string& now) {
  return db::db_write(db, kOpAppendProcessStartedNote, conversation_id,
                      [conversation_id, label, now](db::Transaction& tx) {
                        return add_process_started_note(tx, conversation_id, label, now, new_prefixed_id);
                      });
}

}  // namespace morvane::chat
