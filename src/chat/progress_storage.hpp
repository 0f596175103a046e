#pragma once

// The visible steps of a chat run as it works, and the progress delta sent
// to the front end as "agent-progress" after every step write.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "chat/conversation_records.hpp"
#include "db/db_handle.hpp"
#include "events/progress_publisher.hpp"
#include "records/frontend_event_payloads.hpp"
#include "utils/json/record.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpStepStarted = "chat.progress.step_started";
inline constexpr const char* kOpStepCompleted = "chat.progress.step_completed";
inline constexpr const char* kOpBuildProgressDelta = "chat.build_progress_delta";
inline constexpr const char* kStepIdPrefix = "step";

// The step or run event a delta reports.
struct ProgressEventRecord {
  std::string id;
  std::string kind;    // "thinking", "tool_call", "approval" or "system"
  std::string status;  // "running", "waiting", "completed" or "failed"
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> actor_label;
  std::string started_at;

  friend bool operator==(const ProgressEventRecord&, const ProgressEventRecord&) = default;
};

inline auto json_record(json::Of<ProgressEventRecord>) {
  using R = ProgressEventRecord;
  return json::record<R>("ProgressEventRecord", json::field(&R::id, "id"), json::field(&R::kind, "kind"),
                         json::field(&R::status, "status"), json::field(&R::title, "title"),
                         json::field(&R::detail, "detail"), json::field(&R::actor_label, "actorLabel"),
                         json::field(&R::started_at, "startedAt"));
}

// What the caller reports with a delta.
struct ProgressReport {
  std::string conversation_id;
  std::string run_id;
  std::string status;
  std::string action;
  std::optional<ProgressEventRecord> progress_event;
  std::optional<std::string> error;
};

// Read inside one transaction; the sequence number is drawn after the
// newest message is read, before the approval and the steers.
std::expected<records::AgentProgressPayload, std::string> read_progress_delta(
    db::Transaction& tx, const ProgressReport& report, const events::ProgressPublisher& progress);

// The run `latest_execution_run` gives, picked from the conversation's
// listed runs (newest start first, ties by insertion): of the newest start,
// the greatest id. None when such ties may go on past the list's end.
std::optional<std::optional<RunRecord>> latest_of_listed_runs(const std::vector<RunRecord>& runs);

// The conversation's view and the delta `read_progress_delta` would read
// with it, from one read: what a new run answers and reports first, read in
// the write that makes the run.
struct StateWithDelta {
  ConversationView view;
  records::AgentProgressPayload delta;
};
std::expected<StateWithDelta, std::string> read_state_with_delta(db::Transaction& tx, const ProgressReport& report,
                                                                 const events::ProgressPublisher& progress);

// A run's end as the conversation's latest run shows it: `report_of` makes
// the report from that run, and the delta is read in the same transaction
// (none where it cannot be read). Read in the job that stores the run's
// result, right after it.
struct EndReport {
  ProgressReport report;
  std::optional<records::AgentProgressPayload> delta;
};
using EndReportOf = std::function<ProgressReport(const std::optional<RunRecord>& latest)>;
std::expected<EndReport, std::string> read_end_progress_delta(db::Transaction& tx,
                                                              const events::ProgressPublisher& progress,
                                                              const std::string& conversation_id,
                                                              const EndReportOf& report_of);

// The operations; blocking, correlated by the run id.
std::expected<void, std::string> record_step_started(const db::DbHandle& db, const std::string& step_id,
                                                     const std::string& run_id, StepFields step);
// `insert`: no start row was written for this step, so the finished step
// becomes a row of its own.
std::expected<void, std::string> record_step_completed(const db::DbHandle& db, const std::string& step_id,
                                                       const std::string& run_id, StepFields step, bool insert);
std::expected<records::AgentProgressPayload, std::string> build_progress_delta(
    const db::DbHandle& db, const events::ProgressPublisher& progress, ProgressReport report);
// The caller's own write made in a step's transaction after its delta is
// read: a turn's state or a run's result goes with the step that ends the
// turn, one commit for both. `synced`: the whole job is flushed before it is
// answered, as the write would be on its own.
struct StepFollowUp {
  std::function<std::expected<void, std::string>(db::Transaction&)> write;
  bool synced = false;
};

// A step's row written (`insert` or updated) and the delta that reports it
// read in the same transaction: one job instead of a write and a read. The
// delta is empty where it cannot be read (the step is kept all the same). A
// failing follow-up undoes the step with it and is the job's error.
// The same in the caller's transaction, without a follow-up: for a job that
// writes more than one step.
std::expected<std::optional<records::AgentProgressPayload>, std::string> write_step_with_delta(
    db::Transaction& tx, const events::ProgressPublisher& progress, const std::string& step_id,
    const std::string& run_id, const StepFields& step, bool insert, const ProgressReport& report);
std::expected<std::optional<records::AgentProgressPayload>, std::string> record_step_with_delta(
    const db::DbHandle& db, const events::ProgressPublisher& progress, const std::string& step_id,
    const std::string& run_id, StepFields step, bool started, bool insert, ProgressReport report,
    StepFollowUp follow_up = {});

}  // namespace morvane::chat
