/*
 * Brings a process run to its end as completed, failed or cancelled. Each ending writes the
 * database first and returns on an error there, and only then publishes the dispatch event, the
 * outcome event and the trace, so nothing is announced that was not stored. Cancelling works
 * without an emitter, so the progress message for a cancelled run is sent separately by the code
 * that still holds one. The run_ended and cancel_run hooks are optional and are tested before each
 * call.
 */
#include <fmt/format.h>

#include "process/detail/runner_parts.hpp"
#include "process/run_endings.hpp"
#include "process/run_reads.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace detail {

namespace {
constexpr std::size_t kSummaryLogLimit = 120;
// Shortens both the log line and the stored failure summary; the full error text is passed on
// beside it.
constexpr std::size_t kFailureSummaryLimit = 160;
}  // namespace

std::expected<void, std::string> mark_process_run_completed(const ProcessRunner& runner, const RunEmit& emit,
                                                            records::ProcessRunRecord run,
                                                            const std::string& summary) {
  log_line(kLogTarget,
           fmt::format("run_id={} phase=complete_run summary={}", run.id, compact_text(summary, kSummaryLogLimit)));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto done = complete_process_run(runner.db, run.id, summary, *now); !done) return done;
  runner.progress.hub().publish_app_event("trigger.dispatch", run.id);
  // `run` is a by-value copy from before the write, so it is brought up to date by hand; otherwise
  // the outcome event and trace would carry the old status and summary.
  run.status = "completed";
  run.summary = summary;
  emit_process_outcome_event(runner, "process.completed", run, std::nullopt);
  record_process_run_trace(runner, "process.run.completed", run, "completed");
  emit_process_run_progress(runner, emit, run.workspace_thread_id, run.id, "completed", summary);
  if (runner.hooks.run_ended) runner.hooks.run_ended(run.id);
  return {};
}

std::expected<void, std::string> mark_process_run_failed(const ProcessRunner& runner, const RunEmit& emit,
                                                         const std::string& run_id,
                                                         const std::string& workspace_thread_id,
                                                         const std::string& error) {
  log_line(kLogTarget,
           fmt::format("run_id={} phase=fail_run error={}", run_id, compact_text(error, kFailureSummaryLimit)));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The error goes in twice, shortened to serve as the summary and whole as the last argument.
  auto row = fail_process_run(runner.db, run_id, compact_text(error, kFailureSummaryLimit), *now, error);
  if (!row) return std::unexpected(std::move(row.error()));
  runner.progress.hub().publish_app_event("trigger.dispatch", run_id);
  // A run that had ended before (a person's Cancel) keeps that end, and its
  // event says so rather than "failed".
  if (*row && (*row)->run.status != "failed") {
    emit_process_run_progress(runner, emit, workspace_thread_id, run_id, (*row)->run.status, (*row)->run.summary);
    if (runner.hooks.run_ended) runner.hooks.run_ended(run_id);
    return {};
  }
  // With no row there is no record to build an outcome event or trace from, yet the progress
  // message and the hook below still report the failure.
  if (*row) {
    emit_process_outcome_event(runner, "process.failed", (*row)->run, error);
    record_process_run_trace(runner, "process.run.failed", (*row)->run, "failed", error);
  }
  emit_process_run_progress(runner, emit, workspace_thread_id, run_id, "failed", kProcessRunFailed, error);
  if (runner.hooks.run_ended) runner.hooks.run_ended(run_id);
  return {};
}

void report_cut_process_run(const ProcessRunner& runner, const RunEmit& emit, const std::string& run_id,
                            const std::string& workspace_thread_id) {
  auto run = load_process_run_execution(runner.db, run_id);
  // Silent unless the stored status is 'cancelled'. A failed load is dropped too, as there is no
  // result to return it in.
  if (!run || run->run.status != "cancelled") return;
  emit_process_run_progress(runner, emit, workspace_thread_id, run_id, run->run.status, run->run.summary);
}

}  // namespace detail

std::expected<ProcessRunDetail, std::string> mark_process_run_cancelled(const ProcessRunner& runner,
                                                                        const std::string& run_id) {
  log_line(detail::kLogTarget, fmt::format("run_id={} phase=cancel_process_run", run_id));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto done = cancel_process_run(runner.db, run_id, *now); !done) return std::unexpected(std::move(done.error()));
  // Called after the cancellation is stored, so work that stops with an error because of it meets
  // a row that already reads 'cancelled', and mark_process_run_failed keeps that end.
  if (runner.hooks.cancel_run) runner.hooks.cancel_run(run_id);
  runner.progress.hub().publish_app_event("trigger.dispatch", run_id);
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  detail::emit_process_outcome_event(runner, "process.cancelled", state->run, std::nullopt);
  detail::record_process_run_trace(runner, "process.run.cancelled", state->run, "cancelled");
  return state;
}

}  // namespace morvane::process
