/*
 * Each way of ending a run sets its row to "failed" with a finish time and a summary, closes its
 * running steps and moves its conversation's updated_at. The functions work inside the caller's
 * transaction and return at the first error, so the caller must not commit after one. Every update
 * of a run repeats the expected status in its WHERE clause, so a run that has already ended keeps
 * its recorded result. A failure and a user's stop share the helper that removes the pending
 * approval; the startup close handles many runs at once and also settles journal calls.
 */
#include "chat/run_endings.hpp"

#include <vector>

#include <fmt/format.h>

#include "chat/conversation_summary.hpp"
#include "chat/progress_storage.hpp"
#include "chat/step_rows.hpp"
#include "db/connection.hpp"
#include "journal/call_cancellation.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::first_row;
using storage_steps::run;

// Both statements may match no row without this being an error, since only a failed statement is
// reported. A run that never asked for approval therefore passes through unchanged.
std::expected<void, std::string> drop_approval_and_touch(db::Transaction& tx, std::string_view conversation_id,
                                                         std::string_view run_id, std::string_view now) {
  if (auto removed = run(tx, "DELETE FROM execution_pending_approvals WHERE run_id = ?1", run_id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  auto touched = run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", now, conversation_id);
  if (!touched) return std::unexpected(std::move(touched.error()));
  return {};
}

}  // namespace

// Accepts a run that is waiting for approval as well as a running one, unlike the user's stop,
// which takes only a running one.
std::expected<bool, std::string> fail_chat_run(db::Transaction& tx, std::string_view conversation_id,
                                               std::string_view run_id, std::string_view summary_text,
                                               std::string_view now, std::string_view detail) {
  const std::string summary = compact_text(summary_text, kFailureSummaryLimit);
  // This update comes first because it decides whether anything else is written. A run already
  // "completed" matches no row, the count is 0, and the steps, approval and conversation stay
  // untouched.
  auto changed = run(tx,
                     "UPDATE execution_runs SET status = 'failed', finished_at = ?1, summary = ?2 "
                     "WHERE id = ?3 AND status IN ('running', 'waiting')",
                     now, summary, run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed == 0) return false;
  if (auto closed = finish_running_steps(tx, run_id, now, "failed", kRunFailedStepDetail); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  if (auto done = drop_approval_and_touch(tx, conversation_id, run_id, now); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // A detail of only whitespace counts as absent, so no extra step is made for it.
  const std::string_view full = trim_unicode_whitespace(detail);
  if (!full.empty()) {
    // The step starts and finishes at the same instant as the run's end: it records the failure
    // and stands for no work of its own. Its detail has a far larger bound than the run's summary,
    // 64 * 1024 against 1200.
    StepFields step{.agent_name = "orchestrator",
                    .step_type = kRunFailureStepType,
                    .status = "failed",
                    .started_at = std::string(now),
                    .title = kRunFailureStepTitle,
                    .detail = trimmed_excerpt(full, kFailureDetailLimit, "..."),
                    .finished_at = std::string(now)};
    if (auto kept = insert_execution_step(tx, new_prefixed_id(kStepIdPrefix), run_id, step); !kept)
      return std::unexpected(std::move(kept.error()));
  }
  return true;
}

// Looks only at the newest run. If an older run were still running behind a newer completed one,
// the answer would be kNoActiveRun and the older run would go on untouched.
std::expected<std::string, std::string> stop_latest_run(db::Transaction& tx, std::string_view conversation_id,
                                                        std::string_view now) {
  // Insertion order breaks ties in started_at: of two runs with the same start and rowids 7 and 9,
  // the one with 9 is taken.
  auto row = first_row(tx,
                       "SELECT id, status FROM execution_runs WHERE conversation_id = ?1 "
                       "ORDER BY started_at DESC, rowid DESC LIMIT 1",
                       conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    // No run has two causes, and the second query tells them apart: an unknown conversation gets
    // the not-found message, a known one that never ran gets kNoActiveRun.
    auto known = first_row(tx, "SELECT 1 FROM conversations WHERE id = ?1", conversation_id);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return std::unexpected(fmt::format(fmt::runtime(kConversationNotFound), shown_id(conversation_id)));
    return std::unexpected(std::string(kNoActiveRun));
  }
  // The id is copied out first because the row is reset before the writes below, which still need
  // it.
  std::string run_id = (*row)->column_text(0);
  if ((*row)->column_text(1) != "running") return std::unexpected(std::string(kNoActiveRun));
  (*row)->reset();
  if (auto closed = finish_running_steps(tx, run_id, now, "failed", kStoppedStepDetail); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  auto stopped = run(tx,
                     "UPDATE execution_runs SET status = 'failed', finished_at = ?1, summary = ?2 "
                     "WHERE id = ?3 AND status = 'running'",
                     now, kStoppedSummary, run_id);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  if (auto done = drop_approval_and_touch(tx, conversation_id, run_id, now); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return run_id;
}

// Must run before any new run starts, since it takes every "running" row as left over. Waiting
// runs are not selected and keep their status.
std::expected<std::uint64_t, std::string> close_interrupted_runs(db::Transaction& tx) {
  struct Interrupted {
    std::string id;
    std::string conversation_id;
  };
  // The rows are gathered before the loop changes the status they are selected by. A NULL
  // conversation_id becomes an empty string, which the loop tests for.
  auto runs = collect(bound(tx, "SELECT id, coalesce(conversation_id, '') FROM execution_runs WHERE status = 'running'"),
                      [](const db::Statement& row) { return Interrupted{row.column_text(0), row.column_text(1)}; });
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Nothing runs yet: a call a previous process started and never finished
  // is closed as interrupted, in every session, so no conversation stays
  // blocked on it and its effect is not repeated.
  if (auto interrupted = journal::journal_interrupt_started_calls(tx, std::nullopt); !interrupted) {
    return std::unexpected(std::move(interrupted.error()));
  }
  // This check stands after the journal call on purpose: started calls are closed even when no run
  // was left running.
  if (runs->empty()) return 0;
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  for (const auto& [id, conversation_id] : *runs) {
    if (auto closed = finish_running_steps(tx, id, *now, "failed", kInterruptedStepDetail); !closed) {
      return std::unexpected(std::move(closed.error()));
    }
    auto failed = run(tx,
                      "UPDATE execution_runs SET status = 'failed', finished_at = ?1, summary = ?2 "
                      "WHERE id = ?3 AND status = 'running'",
                      *now, kInterruptedSummary, id);
    if (!failed) return std::unexpected(std::move(failed.error()));
    // A run without a conversation is finished at this point, as it has no updated_at to move and
    // no conversation whose calls could be cancelled.
    if (conversation_id.empty()) continue;
    auto touched = run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", *now, conversation_id);
    if (!touched) return std::unexpected(std::move(touched.error()));
    // A call the model asked for that never started would block every later
    // turn of the conversation as unresolved; it did nothing, so it is closed
    // as not executed.
    if (auto cancelled = journal::journal_cancel_unstarted_calls(tx, conversation_id, kInterruptedSummary);
        !cancelled) {
      return std::unexpected(std::move(cancelled.error()));
    }
  }
  return runs->size();
}

}  // namespace morvane::chat
