/*
 * Runs the run endings as write jobs on the database handle and gives errors back as text. Failing
 * a run has its own retry loop and logs when it gives up, while the user's stop and the startup
 * close are single calls through db_write. The calling code chooses the time of a failure; the
 * other two take theirs inside the job.
 */
#include "chat/run_endings_service.hpp"

#include <fmt/format.h>

#include "chat/run_endings.hpp"
#include "db/db_facade.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::chat {

std::expected<bool, std::string> fail_run(const db::DbHandle& db, const std::string& conversation_id,
                                          const std::string& run_id, const std::string& error,
                                          const std::string& now, const std::string& detail) {
  const std::string trimmed(trim_unicode_whitespace(error));
  // A handle that cannot be had is logged and returned at once; the retries below cover only the
  // write itself.
  auto kernel = db::kernel_handle(db);
  if (!kernel) {
    log_line("chat", fmt::format("phase=fail_run status=failed run_id={} error={}", run_id, kernel.error()));
    return std::unexpected(std::move(kernel.error()));
  }
  // Each pass submits a new job with the same values, so a late success still stores the caller's
  // original time. An answer of false is a success too and ends the loop.
  for (int attempt = 1;; ++attempt) {
    auto result = db::submit_write(
        **kernel, db::OperationContext{run_id, kOpFailRun},
        [conversation_id, run_id, trimmed, now, detail](db::Transaction& tx) {
          return fail_chat_run(tx, conversation_id, run_id, trimmed, now, detail);
        },
        db::CallerLocation::from(std::source_location::current()));
    if (result) return *result;
    // Only errors marked retryable are tried again, and without a pause. With a limit of 3, two
    // retryable errors lead to a third attempt, and a third error is logged with attempts=3 and
    // returned.
    if (attempt < kFailRunAttempts && result.error().retryable()) continue;
    std::string text = db::db_error_text(std::move(result.error()));
    log_line("chat", fmt::format("phase=fail_run status=failed attempts={} run_id={} error={}", attempt, run_id, text));
    return std::unexpected(std::move(text));
  }
}

std::expected<std::string, std::string> stop_active_run(const db::DbHandle& db,
                                                        const std::string& conversation_id) {
  return db::db_write(db, kOpStopActiveRun, conversation_id,
                      [conversation_id](db::Transaction& tx) -> std::expected<std::string, std::string> {
                        // The clock is read when the job runs, so time spent waiting for the write
                        // does not make the stop look earlier than it was.
                        auto now = utc_timestamp_now();
                        if (!now) return std::unexpected(std::move(now.error()));
                        return stop_latest_run(tx, conversation_id, *now);
                      });
}

std::expected<std::uint64_t, std::string> recover_interrupted_runs(const db::DbHandle& db) {
  return db::db_write(db, kOpRecoverInterruptedRuns, kStartupCorrelationId,
                      [](db::Transaction& tx) { return close_interrupted_runs(tx); });
}

}  // namespace morvane::chat
