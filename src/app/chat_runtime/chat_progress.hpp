#pragma once

// The "agent-progress" events of chat runs: run-level changes (running,
// waiting, completed, failed) and the steps a run stores as it works.

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "app/chat_runtime/chat_runtime.hpp"
#include "chat/chat_run_records.hpp"
#include "chat/progress_storage.hpp"
#include "orchestrator/progress_rider.hpp"

namespace morvane::app {

inline constexpr const char* kRunStoppedBeforeTurn = "Run stopped before the next orchestrator turn.";

chat::ProgressEventRecord emit_run_progress(const std::string& status, const std::string& title,
                                            const std::optional<std::string>& detail);
// The same, started at `started_at` (an RFC 3339 text).
chat::ProgressEventRecord emit_run_progress(const std::string& status, const std::string& title,
                                            const std::optional<std::string>& detail, std::string started_at);
chat::ProgressEventRecord progress_step_kind(const std::string& step_id, const chat::StepFields& step);

// Publishes the runtime event, then sends the event with a fresh picture of
// the conversation; every failure is dropped.
void build_progress_delta(const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id,
                          const std::string& run_id, const std::string& status, const std::string& action,
                          const std::optional<std::string>& error, const chat::ProgressEventRecord& item);
// A run-level change: its item titled `title`, with `detail` both as the
// item's detail and as the report's error.
void mark_run_progress(const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id,
                       const std::string& run_id, const std::string& status, const std::string& title,
                       const std::optional<std::string>& detail = std::nullopt);
// A new run's first report ("running", "Planning next turn", its `item`)
// and the conversation's view read with its delta in the caller's
// transaction, the one that makes the run: the view is the answer of the
// command. Published as `mark_run_progress` does once that is committed,
// under the stream's hold taken before the transaction.
std::expected<chat::StateWithDelta, std::string> read_run_start_report(db::Transaction& tx,
                                                                       const ChatRuntime& runtime,
                                                                       const chat::ChatRunStart& start,
                                                                       const chat::ProgressEventRecord& item);
chat::ConversationView publish_run_start_report(const ChatRuntime& runtime, const AppHandle& app,
                                                const chat::ChatRunStart& start,
                                                const chat::ProgressEventRecord& item, chat::StateWithDelta read);

// The producer's side of a run's steps; the map lives as long as the run.
struct ProgressStepContext {
  const ChatRuntime* runtime = nullptr;
  AppHandle app;
  std::string conversation_id;
  std::string run_id;
  std::map<std::string, std::string> step_ids;
};

enum class StepPhase { Started, Completed };

// The step's row and the delta that shows it from one job, then its events.
std::expected<void, std::string> emit_chat_progress_step(ProgressStepContext& context, StepPhase phase,
                                                         const std::string& step_key, const chat::StepFields& step);

// The same step written in the transaction of the journal write it goes
// with; the stream is held from here until its `finish`.
std::expected<orchestrator::ProgressRider, std::string> ride_chat_progress_step(ProgressStepContext& context,
                                                                              StepPhase phase,
                                                                              const std::string& step_key,
                                                                              const chat::StepFields& step);

// The halves of `emit_chat_progress_step` around its write, for a job that
// writes more than one step: the step as it is written (refused once the
// run is stopped), then, once its row is committed, its events.
struct PreparedStep {
  std::string step_id;
  bool insert = true;
  chat::StepFields step;
  chat::ProgressReport report;
};
std::expected<PreparedStep, std::string> prepare_chat_progress_step(ProgressStepContext& context, StepPhase phase,
                                                                    const std::string& step_key,
                                                                    const chat::StepFields& step);
// A started step whose key and fields are known only inside its job.
PreparedStep new_started_step(const ProgressStepContext& context, chat::StepFields step);
void publish_chat_progress_step(const ProgressStepContext& context, const PreparedStep& prepared,
                                const std::optional<records::AgentProgressPayload>& delta);

// The end of a run whose turns are over: "waiting" when the conversation's
// latest run waits for an approval, else "completed", read in the caller's
// transaction (the one that stores the result), then reported as
// `mark_run_progress` does once that is committed. True when it waits.
struct RunEndReport {
  bool waiting = false;
  chat::ProgressEventRecord item;
  std::expected<chat::EndReport, std::string> end = std::unexpected(std::string());
};
RunEndReport read_run_end(db::Transaction& tx, const ChatRuntime& runtime, const std::string& conversation_id,
                          const std::string& run_id);
std::expected<bool, std::string> publish_run_end(const ChatRuntime& runtime, const AppHandle& app,
                                                 const std::string& conversation_id, const std::string& run_id,
                                                 RunEndReport report);

}  // namespace morvane::app
