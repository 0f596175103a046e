#pragma once

// The ends of a chat run that its own result does not write: a failed loop,
// the user's stop and the close of runs a previous process left running.
// Each sets the run "failed" and closes its running steps with the reason.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpFailRun = "chat.fail_run";
inline constexpr const char* kOpStopActiveRun = "chat.stop_active_run";
inline constexpr const char* kOpRecoverInterruptedRuns = "chat.recover_interrupted_runs";
inline constexpr const char* kStartupCorrelationId = "startup";

inline constexpr const char* kRunFailedStepDetail =
    "Execution stopped because the run failed before this step completed.";
inline constexpr const char* kStoppedSummary = "Stopped by user";
inline constexpr const char* kStoppedStepDetail = "Execution stopped by user before this step completed.";
inline constexpr const char* kInterruptedSummary = "Interrupted because the app closed before the run completed.";
inline constexpr const char* kInterruptedStepDetail =
    "Execution stopped because the app closed before this step completed.";
// Whether the conversation never ran, its latest run ended or it waits for an
// approval: one answer, as there is nothing to stop in each.
inline constexpr const char* kNoActiveRun = "This conversation has no active run.";
// A failed run's summary is the sentence a person reads, whole: a provider's
// message is at most 1000 characters, so this bound only stops a runaway text.
inline constexpr std::size_t kFailureSummaryLimit = 1200;
// The full text of a failure, kept as a step of the run for its details.
inline constexpr const char* kRunFailureStepType = "run_failure";
inline constexpr const char* kRunFailureStepTitle = "Run failed";
inline constexpr std::size_t kFailureDetailLimit = 64 * 1024;

// True when the run was running or waiting and is now failed; an ended or
// unknown run writes nothing and answers false. A non-blank `detail` (the
// failure's full text) is stored as a "run_failure" step of the run.
std::expected<bool, std::string> fail_chat_run(db::Transaction& tx, std::string_view conversation_id,
                                               std::string_view run_id, std::string_view summary,
                                               std::string_view now, std::string_view detail = {});

// Fails the conversation's latest run when it is running; its id.
std::expected<std::string, std::string> stop_latest_run(db::Transaction& tx, std::string_view conversation_id,
                                                        std::string_view now);

// Closes every running run, chat or process node, with one timestamp taken
// only when there is one; the number closed.
std::expected<std::uint64_t, std::string> close_interrupted_runs(db::Transaction& tx);

}  // namespace morvane::chat
