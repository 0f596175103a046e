/*
 * Stores the steps of a run and builds the progress payloads that report them. A payload joins the
 * caller's report with the stored conversation summary, latest run, newest message, pending
 * approval and queued steers, read in one transaction. It is built either from reads of its own or
 * from a full conversation view that has already been loaded. When a step is written together with
 * its payload, a failed step write is an error, while a failed payload read only leaves the
 * payload out.
 */
#include "chat/progress_storage.hpp"

#include <fmt/format.h>

#include "chat/conversation_reads.hpp"
#include "chat/conversation_summary.hpp"
#include "chat/run_rows.hpp"
#include "chat/run_state_storage.hpp"
#include "chat/steering_queue.hpp"
#include "chat/step_rows.hpp"
#include "chat/transcript_storage.hpp"
#include "db/db_facade.hpp"
#include "utils/json/raw_json.hpp"
#include "utils/text.hpp"

namespace morvane::chat {

namespace {

// Does no reading, so both ways of gathering the data give payloads of the same shape. A missing
// run, a null newest message or an absent progress event leaves its field unset. The message is
// copied, so the pointer need only live through the call.
records::AgentProgressPayload delta_of(const ProgressReport& report, std::uint64_t sequence,
                                       const ConversationSummary& summary, const std::optional<RunRecord>& run,
                                       const records::MessageRecord* newest,
                                       std::optional<records::PendingCapabilityApprovalRecord> approval,
                                       const std::vector<QueuedSteer>& steers) {
  records::AgentProgressPayload delta;
  delta.sequence = sequence;
  delta.conversation_id = report.conversation_id;
  delta.run_id = report.run_id;
  delta.status = report.status;
  delta.action = report.action;
  if (report.progress_event) delta.progress_event = json::raw_json_of(*report.progress_event);
  delta.conversation = json::raw_json_of(summary);
  if (run) delta.run = json::raw_json_of(*run);
  delta.pending_capability_approval = std::move(approval);
  for (const auto& steer : steers) delta.pending_steers.push_back(json::raw_json_of(steer));
  if (newest) delta.latest_message = *newest;
  delta.error = report.error;
  return delta;
}

}  // namespace

// Reads one piece after another and gives up at the first error. A conversation that is archived
// or does not exist is an error here, unlike in conversation_summary, because a payload cannot do
// without its summary.
std::expected<records::AgentProgressPayload, std::string> read_progress_delta(
    db::Transaction& tx, const ProgressReport& report, const events::ProgressPublisher& progress) {
  const std::string_view id = report.conversation_id;
  auto summary = conversation_summary(tx, id, kCompactionNotePrefix);
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (!*summary) return std::unexpected(fmt::format(fmt::runtime(kConversationNotFound), shown_id(id)));
  auto run = latest_execution_run(tx, id);
  if (!run) return std::unexpected(std::move(run.error()));
  // A page of one message is enough, as only the newest is reported; an empty page becomes a null
  // pointer below.
  auto newest = page_chat_messages(tx, id, std::nullopt, 1, kCompactionNotePrefix);
  if (!newest) return std::unexpected(std::move(newest.error()));
  // The publisher is asked only after the reads above have succeeded.
  const std::uint64_t sequence = progress.next_stream_sequence(report.conversation_id);
  auto approval = load_pending_approval(tx, id);
  if (!approval) return std::unexpected(std::move(approval.error()));
  auto steers = list_queued_steers(tx, id);
  if (!steers) return std::unexpected(std::move(steers.error()));
  return delta_of(report, sequence, **summary, *run, newest->items.empty() ? nullptr : &newest->items.back(),
                  std::move(*approval), *steers);
}

// Finds the latest run in a list ordered by start time, newest first, to save a query. The outer
// optional says whether the list can settle it, the inner one whether there is a run at all: an
// empty list gives an engaged outer value holding nothing.
std::optional<std::optional<RunRecord>> latest_of_listed_runs(const std::vector<RunRecord>& runs) {
  if (runs.empty()) return std::optional<RunRecord>();
  const RunRecord* latest = &runs.front();
  std::size_t next = 1;
  // Runs with the same start time are settled by the greater id: with a and c both started at
  // 10:05 and d at 10:01, the loop stops at d and c is the latest.
  for (; next < runs.size() && runs[next].started_at == runs.front().started_at; ++next)
    if (runs[next].id > latest->id) latest = &runs[next];
  // If the whole list shares one start time and is as long as the limit, a run with the same time
  // and a greater id may have been cut off. The caller must then ask the database.
  if (next == runs.size() && runs.size() >= kMaxListedRuns) return std::nullopt;
  return std::optional<RunRecord>(*latest);
}

// Loads the full view and makes the payload from it, so the two describe the same state and the
// messages, approval and steers are not read twice.
std::expected<StateWithDelta, std::string> read_state_with_delta(db::Transaction& tx, const ProgressReport& report,
                                                                 const events::ProgressPublisher& progress) {
  const std::string_view id = report.conversation_id;
  StateWithDelta both;
  ConversationView& view = both.view;
  if (auto read = read_view_history(tx, id, view); !read) return std::unexpected(std::move(read.error()));
  auto run = latest_of_listed_runs(view.runs);
  if (!run) {
    auto read = latest_execution_run(tx, id);
    if (!read) return std::unexpected(std::move(read.error()));
    // The assignment fills the outer optional even when no run was found, so it can be
    // dereferenced below.
    run = std::move(*read);
  }
  // The sequence is taken between the history and the pending items, the same place as in
  // read_progress_delta.
  const std::uint64_t sequence = progress.next_stream_sequence(report.conversation_id);
  if (auto read = read_view_pending(tx, id, view); !read) return std::unexpected(std::move(read.error()));
  // Approval and steers are copied, not moved, since the view is returned along with the payload.
  both.delta = delta_of(report, sequence, view.conversation, *run, view.messages.empty() ? nullptr : &view.messages.back(),
                        view.pending_capability_approval, view.pending_steers);
  return both;
}

// The report depends on the latest run, so that run is read first and handed to the callback.
std::expected<EndReport, std::string> read_end_progress_delta(db::Transaction& tx,
                                                              const events::ProgressPublisher& progress,
                                                              const std::string& conversation_id,
                                                              const EndReportOf& report_of) {
  auto latest = latest_execution_run(tx, conversation_id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  EndReport end{.report = report_of(*latest), .delta = std::nullopt};
  // A payload that cannot be read is left out, and the caller still gets the report.
  if (auto delta = read_progress_delta(tx, end.report, progress)) end.delta = std::move(*delta);
  return end;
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

// With insert set, a new row is written for a step that has none yet; otherwise the row with this
// id is updated.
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
  // Copied beforehand because the report is moved into the job in the same call, and C++ does not
  // fix the order in which arguments are evaluated.
  std::string run_id = report.run_id;
  return db::db_read(db, kOpBuildProgressDelta, std::move(run_id),
                     [report = std::move(report), progress](db::Transaction& tx) {
                       return read_progress_delta(tx, report, progress);
                     });
}

// Writes the step first, so the payload is read with the step already in place. An empty result
// means that the step was stored but no payload could be built.
std::expected<std::optional<records::AgentProgressPayload>, std::string> write_step_with_delta(
    db::Transaction& tx, const events::ProgressPublisher& progress, const std::string& step_id,
    const std::string& run_id, const StepFields& step, bool insert, const ProgressReport& report) {
  using Delta = std::optional<records::AgentProgressPayload>;
  auto stored = insert ? insert_execution_step(tx, step_id, run_id, step) : update_execution_step(tx, step_id, step);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto delta = read_progress_delta(tx, report, progress);
  if (!delta) return std::nullopt;
  return Delta(std::move(*delta));
}

// Runs the step write, the payload read and an optional follow-up write as one job. The started
// flag only chooses the operation name, while insert chooses between a new row and an update.
std::expected<std::optional<records::AgentProgressPayload>, std::string> record_step_with_delta(
    const db::DbHandle& db, const events::ProgressPublisher& progress, const std::string& step_id,
    const std::string& run_id, StepFields step, bool started, bool insert, ProgressReport report,
    StepFollowUp follow_up) {
  using Delta = std::optional<records::AgentProgressPayload>;
  const bool synced = follow_up.synced;
  auto job = [step_id, run_id, step = std::move(step), insert, report = std::move(report), progress,
              write = std::move(follow_up.write)](db::Transaction& tx) mutable -> std::expected<Delta, std::string> {
    auto delta = write_step_with_delta(tx, progress, step_id, run_id, step, insert, report);
    if (!delta) return delta;
    // The follow-up runs after the payload was read, so its changes do not show there. Its failure
    // fails the whole job, unlike a payload that could not be built.
    if (write) {
      if (auto written = write(tx); !written) return std::unexpected(std::move(written.error()));
    }
    return delta;
  };
  const char* op = started ? kOpStepStarted : kOpStepCompleted;
  // A synced follow-up takes the step row to disk with it; without one the commit is deferred like
  // that of a plain step.
  if (synced) return db::db_write(db, op, run_id, std::move(job));
  return db::db_write_deferred(db, op, run_id, std::move(job));
}

}  // namespace morvane::chat
