#pragma once

// Ending a process run (completion, failure, cancellation) together with
// the trigger event that started it, and continuing an interrupted run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"
#include "process/process_run_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpCompleteRun = "process.run.complete";
inline constexpr const char* kOpFailRun = "process.run.fail";
inline constexpr const char* kOpCancelRun = "process.run.cancel";
inline constexpr const char* kOpContinueRun = "process.run.continue";

inline constexpr const char* kCancelledByUser = "Cancelled by user";
inline constexpr const char* kCannotCancel = "This process run cannot be cancelled";
inline constexpr const char* kContinuingInterrupted = "Continuing interrupted process";
inline constexpr const char* kOnlyInterruptedContinue = "Only interrupted process runs can be continued";

// A "claimed" or "dispatched" event of the run takes the final status; the
// event's dispatch slot is freed either way.
std::expected<void, std::string> finish_run_trigger_event(db::Transaction& tx, std::string_view run_id,
                                                           std::string_view status,
                                                           const std::optional<std::string>& error,
                                                           std::string_view finished_at);

// An ended run keeps its row; its event is finished only if still open.
std::expected<void, std::string> complete_process_run(const db::DbHandle& db, const std::string& run_id,
                                                      std::string summary, std::string now);
// The run read back after the update; none when the read finds nothing or fails.
std::expected<std::optional<ProcessRunExecutionRecord>, std::string> fail_process_run(const db::DbHandle& db,
                                                                                      const std::string& run_id,
                                                                                      std::string summary,
                                                                                      std::string now,
                                                                                      std::string error);
// Open node runs and their execution runs end "cancelled" with the run.
std::expected<void, std::string> cancel_process_run(const db::DbHandle& db, const std::string& run_id, std::string now);
std::expected<void, std::string> continue_process_run(const db::DbHandle& db, const std::string& run_id,
                                                      std::string now);

}  // namespace morvane::process
