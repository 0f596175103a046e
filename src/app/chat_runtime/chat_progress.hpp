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
// `mark_run_progress` and the conversation's view read with its delta, in
// one read: the view is the answer of the command that made the change. A
// failed read is the answer's error and sends no delta.
std::expected<chat::ConversationView, std::string> mark_run_progress_with_state(
    const ChatRuntime& runtime, const AppHandle& app, const std::string& conversation_id, const std::string& run_id,
    const std::string& status, const std::string& title);

// The end of a run whose turns are over: "waiting" when the conversation's
// latest run waits for an approval, else "completed", reported as
// `mark_run_progress` does from the read that tells which. True when it waits.
std::expected<bool, std::string> mark_run_end(const ChatRuntime& runtime, const AppHandle& app,
                                              const std::string& conversation_id, const std::string& run_id);

// The producer's side of a run's steps; the map lives as long as the run.
struct ProgressStepContext {
  const ChatRuntime* runtime = nullptr;
  AppHandle app;
  std::string conversation_id;
  std::string run_id;
  std::map<std::string, std::string> step_ids;
};

enum class StepPhase { Started, Completed };

// `follow_up` is written in the step's transaction (see `chat::StepFollowUp`).
std::expected<void, std::string> emit_chat_progress_step(ProgressStepContext& context, StepPhase phase,
                                                         const std::string& step_key, const chat::StepFields& step,
                                                         chat::StepFollowUp follow_up = {});

}  // namespace morvane::app
