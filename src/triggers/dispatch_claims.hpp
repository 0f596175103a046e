#pragma once

// The dispatch protocol on the database: a dispatcher claims one queued
// event under a lease (taking the process's one dispatch slot for "queue"
// and "skip" bindings), then marks it dispatched with its run or gives it a
// final status. The end of a triggered run ends its event and frees the slot
// in the run's own transaction, with the same effect as a finish here.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "triggers/trigger_records.hpp"

namespace morvane::triggers {

inline constexpr const char* kOpDispatchClaim = "trigger.dispatch.claim";
inline constexpr const char* kOpDispatchMarkDispatched = "trigger.dispatch.mark_dispatched";
inline constexpr const char* kOpDispatchFinish = "trigger.dispatch.finish";

inline constexpr const char* kWorkerIdEmpty = "Trigger worker id cannot be empty.";
inline constexpr const char* kLeaseNotPositive = "Trigger lease duration must be positive.";
inline constexpr const char* kBindingGoneOrDisabled = "Trigger binding no longer exists or is disabled.";
inline constexpr const char* kProcessHasActiveRun = "Process already has an active run.";
inline constexpr const char* kProcessOwnsDispatchSlot = "Process already owns an active dispatch slot.";
inline constexpr const char* kUnsupportedEventPolicy = "Trigger event '{}' has unsupported concurrency policy '{}'.";
inline constexpr const char* kEventNotClaimedByWorker = "Trigger event '{}' is not claimed by worker '{}'.";
inline constexpr const char* kInvalidTerminalStatus = "Trigger terminal status '{}' is invalid.";
inline constexpr const char* kEventNotFinishable = "Trigger event '{}' is not in a finishable state.";

// Candidates are read in pages of this many, in claim order.
inline constexpr std::int64_t kClaimCandidatePage = 256;

// Resolves lapsed claims (a claim ending at `now` has lapsed), applies the
// binding policies to the queued events in the order available_at,
// created_at, id, and claims at most one. Skips are kept even when nothing
// is claimed. `now` and the lease are whole seconds; the lease end saturates.
std::expected<std::optional<ClaimedTriggerEvent>, std::string> claim_trigger_event(const db::DbHandle& db,
                                                                                  const std::string& worker_id,
                                                                                  std::int64_t now,
                                                                                  std::int64_t lease_seconds);
// Also a success when the run has already ended the event it names.
std::expected<void, std::string> mark_trigger_event_dispatched(const db::DbHandle& db, const std::string& event_id,
                                                               const std::string& worker_id,
                                                               const std::string& process_run_id,
                                                               const std::string& dispatched_at);
// "succeeded", "failed", "cancelled" or "skipped" on a claimed or dispatched
// event; frees its slot.
std::expected<void, std::string> finish_trigger_event(const db::DbHandle& db, const std::string& event_id,
                                                      const std::string& status, const std::optional<std::string>& error,
                                                      const std::string& finished_at);

}  // namespace morvane::triggers
