#pragma once

// The scheduler's blocking steps: one pass over the due time-driven triggers,
// the worker pass (that pass, then a dispatch pass) and the wait before the
// next one. Call them from the blocking pool.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "triggers/trigger_service.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::triggers {

inline constexpr std::chrono::seconds kLongestSchedulerWait{30};
inline constexpr const char* kInvalidNextFireAt = "Invalid trigger next_fire_at '{}': {}";
inline constexpr const char* kMarkDisabledOp = "trigger.mark_unschedulable";

// Fires every due trigger once (a polling trigger only when its source
// changed) and records each outcome with the next fire time. A trigger whose
// next fire time cannot be computed is recorded "failed" and disabled. Once
// `cancel` fires the pass stops before the next trigger, and a poll it cut
// short is not recorded.
std::expected<void, std::string> run_scheduler_pass(const TriggerService& service, const process::RunEmit& emit,
                                                    const async::CancellationToken* cancel = nullptr);
// The scheduler pass, then (when it succeeded) a dispatch pass.
std::expected<void, std::string> run_trigger_pass(const TriggerService& service, const process::RunEmit& emit,
                                                  const async::CancellationToken* cancel = nullptr);
// Until the earliest next fire time: 0 when overdue, at most 30 s, 30 s when none.
std::expected<std::chrono::nanoseconds, std::string> scheduler_sleep_duration(const TriggerService& service);

// Records the failure on the trigger, clears its next fire time and disables
// it, unless its definition was saved since `read_updated_at`: that save
// brought a configuration of its own, which only gets the failure recorded.
std::expected<void, std::string> mark_trigger_unschedulable(const db::DbHandle& db, const std::string& trigger_id,
                                                            const std::string& error,
                                                            const std::string& read_updated_at);

}  // namespace morvane::triggers
