/*
 * Takes a snapshot of a session before a compaction and later commits the compaction as a new
 * epoch. The snapshot holds the conversation's fingerprint and the latest user request. The commit
 * compares the fingerprint it is handed with the current one, and the session's epoch and last
 * sequence with those the compaction was built on. The checks and the opening of the epoch share
 * one transaction.
 */
#include "db/connection.hpp"
#include "journal/compaction.hpp"
#include "journal/dispatch.hpp"
#include "journal/operations.hpp"
#include "journal/result_presentation.hpp"

namespace morvane::journal {
namespace {

std::expected<CompactionSnapshot, std::string> take_snapshot(db::Transaction& tx, std::string_view key,
                                                             const std::optional<std::string>& conversation) {
  CompactionSnapshot snapshot;
  if (conversation) {
    auto fingerprint = journal_conversation_fingerprint(tx, *conversation);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    snapshot.fingerprint = std::move(*fingerprint);
  }
  auto latest = journal_latest_user_event(tx, key);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // A session without a user event is no error: request_seq and request_text keep their defaults
  // beside the fingerprint, if one was taken.
  if (!*latest) return snapshot;
  auto text = journal_user_event_text(key, **latest, request_checksum_error);
  if (!text) return std::unexpected(std::move(text.error()));
  snapshot.request_seq = (*latest)->seq;
  snapshot.request_text = std::move(*text);
  return snapshot;
}

std::expected<void, std::string> commit_epoch(db::Transaction& tx, const CompactionCommit& c) {
  if (c.conversation_id) {
    auto now = journal_conversation_fingerprint(tx, *c.conversation_id);
    if (!now) return std::unexpected(std::move(now.error()));
    // Compared first, so when both the conversation and the history have changed, the steering
    // error is the one reported.
    if (*now != c.snapshot_fingerprint) return std::unexpected(std::string(compaction_steering_changed_error));
  }
  auto loaded = journal_load_session(tx, c.session_key);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::unexpected(std::string(missing_session_error));
  auto last = journal_last_seq(tx, c.session_key);
  if (!last) return std::unexpected(std::move(last.error()));
  auto open_calls = has_unpresented_tool_results(tx, c.session_key);
  if (!open_calls) return std::unexpected(std::move(open_calls.error()));
  // The match must be exact: with through_seq 40 and an event 41 appended since, the commit is
  // refused before an epoch is opened. Unpresented tool results refuse it too.
  if ((*loaded)->epoch != c.previous_epoch || *last != c.through_seq || *open_calls) {
    return std::unexpected(std::string(compaction_history_changed_error));
  }
  return journal_open_epoch(tx, c.session_key, c.next, c.reason, c.previous_epoch);
}

}  // namespace

std::expected<CompactionSnapshot, std::string> journal_compaction_snapshot(const db::DbHandle& handle,
                                                                           std::string session_key,
                                                                           std::optional<std::string> conversation) {
  const std::string key = session_key;
  return journal_operation(handle, op::compaction_snapshot, std::move(session_key),
                           [key, conversation = std::move(conversation)](db::Transaction& tx) {
                             return take_snapshot(tx, key, conversation);
                           });
}

std::expected<void, std::string> journal_compaction_commit(const db::DbHandle& handle, CompactionCommit commit) {
  // Copied, not moved out: commit_epoch still reads session_key from the commit that the lambda
  // takes over.
  std::string key = commit.session_key;
  return journal_operation(handle, op::compaction_commit, std::move(key),
                           [c = std::move(commit)](db::Transaction& tx) { return commit_epoch(tx, c); });
}

}  // namespace morvane::journal
