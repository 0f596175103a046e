#include "chat/progress_storage.hpp"

#include <fmt/format.h>

#include "chat/conversation_summary.hpp"
#include "chat/run_rows.hpp"
#include "chat/steering_queue.hpp"
#include "chat/step_rows.hpp"
#include "chat/transcript_storage.hpp"
#include "db/db_facade.hpp"
#include "utils/json/raw_json.hpp"
#include "utils/text.hpp"

namespace morvane::chat {

std::expected<records::AgentProgressPayload, std::string> read_progress_delta(
    db::Transaction& tx, const ProgressReport& report, const events::ProgressPublisher& progress) {
  const std::string_view id = report.conversation_id;
  auto summary = conversation_summary(tx, id, kCompactionNotePrefix);
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (!*summary) return std::unexpected(fmt::format(fmt::runtime(kConversationNotFound), shown_id(id)));
  auto run = latest_execution_run(tx, id);
  if (!run) return std::unexpected(std::move(run.error()));
  auto newest = page_chat_messages(tx, id, std::nullopt, 1, kCompactionNotePrefix);
  if (!newest) return std::unexpected(std::move(newest.error()));
  const std::uint64_t sequence = progress.next_stream_sequence(report.conversation_id);
  auto approval = load_pending_approval(tx, id);
  if (!approval) return std::unexpected(std::move(approval.error()));
  auto steers = list_queued_steers(tx, id);
  if (!steers) return std::unexpected(std::move(steers.error()));

  records::AgentProgressPayload delta;
  delta.sequence = sequence;
  delta.conversation_id = report.conversation_id;
  delta.run_id = report.run_id;
  delta.status = report.status;
  delta.action = report.action;
  if (report.progress_event) delta.progress_event = json::raw_json_of(*report.progress_event);
  delta.conversation = json::raw_json_of(**summary);
  if (*run) delta.run = json::raw_json_of(**run);
  delta.pending_capability_approval = std::move(*approval);
  for (const auto& steer : *steers) delta.pending_steers.push_back(json::raw_json_of(steer));
  if (!newest->items.empty()) delta.latest_message = std::move(newest->items.back());
  delta.error = report.error;
  return delta;
}

// Step rows are the run's visible trace and guard no effect: their commits
// wait for the disk with the next synced write (the tool's start record, the
// run's state) instead of each on its own, two or more times a turn.
std::expected<void, std::string> record_step_started(const db::DbHandle& db, const std::string& step_id,
                                                     const std::string& run_id, StepFields step) {
  return db::db_write_deferred(db, kOpStepStarted, run_id,
                               [step_id, run_id, step = std::move(step)](db::Transaction& tx) {
                                 return insert_execution_step(tx, step_id, run_id, step);
                               });
}

std::expected<void, std::string> record_step_completed(const db::DbHandle& db, const std::string& step_id,
                                                       const std::string& run_id, StepFields step, bool insert) {
  return db::db_write_deferred(db, kOpStepCompleted, run_id,
                               [step_id, run_id, step = std::move(step), insert](db::Transaction& tx) {
                                 return insert ? insert_execution_step(tx, step_id, run_id, step)
                                               : update_execution_step(tx, step_id, step);
                               });
}

std::expected<records::AgentProgressPayload, std::string> build_progress_delta(
    const db::DbHandle& db, const events::ProgressPublisher& progress, ProgressReport report) {
  std::string run_id = report.run_id;
  return db::db_read(db, kOpBuildProgressDelta, std::move(run_id),
                     [report = std::move(report), progress](db::Transaction& tx) {
                       return read_progress_delta(tx, report, progress);
                     });
}

std::expected<std::optional<records::AgentProgressPayload>, std::string> record_step_with_delta(
    const db::DbHandle& db, const events::ProgressPublisher& progress, const std::string& step_id,
    const std::string& run_id, StepFields step, bool started, bool insert, ProgressReport report,
    StepFollowUp follow_up) {
  using Delta = std::optional<records::AgentProgressPayload>;
  const bool synced = follow_up.synced;
  auto job = [step_id, run_id, step = std::move(step), insert, report = std::move(report), progress,
              write = std::move(follow_up.write)](db::Transaction& tx) mutable -> std::expected<Delta, std::string> {
    auto stored = insert ? insert_execution_step(tx, step_id, run_id, step) : update_execution_step(tx, step_id, step);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto delta = read_progress_delta(tx, report, progress);
    if (write) {
      if (auto written = write(tx); !written) return std::unexpected(std::move(written.error()));
    }
    if (!delta) return std::nullopt;
    return Delta(std::move(*delta));
  };
  const char* op = started ? kOpStepStarted : kOpStepCompleted;
  if (synced) return db::db_write(db, op, run_id, std::move(job));
  return db::db_write_deferred(db, op, run_id, std::move(job));
}

}  // namespace morvane::chat
