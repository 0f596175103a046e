#pragma once

// The run endings as storage operations on the facade. Blocking: call them
// from the blocking pool.

#include <cstdint>
#include <expected>
#include <string>

#include "db/db_handle.hpp"

namespace morvane::chat {

// How often a failure write is tried on a kind that may pass (busy writer,
// full queue, restarting worker) before the run is left as it is.
inline constexpr int kFailRunAttempts = 3;

// "chat.fail_run": `error` is stored trimmed as the run's summary and
// `detail`, the failure's full text, as its "run_failure" step. A run left
// running blocks its conversation until a restart, so retryable failures are
// tried again and every failure of the write leaves one diagnostic line.
std::expected<bool, std::string> fail_run(const db::DbHandle& db, const std::string& conversation_id,
                                          const std::string& run_id, const std::string& error,
                                          const std::string& now, const std::string& detail = {});

// "chat.stop_active_run": the id of the run that was stopped.
std::expected<std::string, std::string> stop_active_run(const db::DbHandle& db,
                                                        const std::string& conversation_id);

// "chat.recover_interrupted_runs" under the correlation id "startup".
std::expected<std::uint64_t, std::string> recover_interrupted_runs(const db::DbHandle& db);

}  // namespace morvane::chat
