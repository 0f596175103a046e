#pragma once

// Start-up recovery of process runs: a run the previous process left
// "running" becomes "interrupted", to be resumed by the process runner.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

inline constexpr const char* kOpRecoverInterruptedProcessRuns = "process.run.recover_interrupted";
inline constexpr const char* kInterruptedRunSummary = "Interrupted because the app closed before the run completed.";

// A blank summary is replaced; node runs, execution runs and trigger events
// are left as they are. The number of runs changed.
std::expected<std::uint64_t, std::string> mark_running_runs_interrupted(db::Transaction& tx, std::string_view now);

// The operation under the correlation id "startup"; takes the time itself.
std::expected<std::uint64_t, std::string> recover_interrupted_process_runs(const db::DbHandle& db);

}  // namespace morvane::process
