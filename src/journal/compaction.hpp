#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"
#include "journal/session_events.hpp"
#include "journal/session_key.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/service/provider_request.hpp"

namespace morvane::journal {

inline constexpr std::string_view request_checksum_error = "context.recoverable: current request checksum mismatch";
inline constexpr std::string_view compaction_steering_changed_error =
    "context.recoverable: steering changed during compaction";
inline constexpr std::string_view compaction_history_changed_error =
    "context.recoverable: history changed during compaction";
inline constexpr std::string_view irreducible_context_error =
    "context.recoverable: frozen prefix and current input cannot be reduced safely";
inline constexpr std::string_view no_checkpoint_capacity_error =
    "context.recoverable: current request leaves no checkpoint capacity; split it or increase the model budget";
inline constexpr std::string_view checkpoint_too_large_error =
    "context.recoverable: checkpoint exceeds its budget; previous epoch remains active";
inline constexpr std::string_view compaction_target_missed_error =
    "context.recoverable: compaction did not achieve the 55% target; previous epoch remains active";
inline constexpr std::string_view compaction_cancelled_error = "operation.cancelled: compaction cancelled";
inline constexpr std::string_view compaction_without_model_error =
    "context.recoverable: compaction requires a model service";

// The longest request text a compaction can keep whole beside its
// checkpoint: a request any longer could never be compacted around.
std::uint64_t max_request_text_bytes(const model::ModelBudget& budget);

// What a compaction saw before its model call.
struct CompactionSnapshot {
  // Empty for a run without a conversation.
  std::string fingerprint;
  // The session's newest user request.
  std::int64_t request_seq = 0;
  std::optional<std::string> request_text;
};

struct CompactionCommit {
  std::string snapshot_fingerprint;
  std::string session_key;
  std::string reason;
  std::optional<std::string> conversation_id;
  std::int64_t previous_epoch = 0;
  // The last event the compaction saw.
  std::int64_t through_seq = 0;
  JournalSession next;
};

// "agent.compaction.snapshot".
std::expected<CompactionSnapshot, std::string> journal_compaction_snapshot(const db::DbHandle& handle,
                                                                           std::string session_key,
                                                                           std::optional<std::string> conversation);

// "agent.compaction.commit": opens the compacted epoch only when neither the
// conversation, the epoch, the events nor the calls changed since the snapshot.
std::expected<void, std::string> journal_compaction_commit(const db::DbHandle& handle, CompactionCommit commit);

// Keeps a recent tail of the epoch's events, has the model summarise the rest
// (with the old checkpoint) in one call, and opens a new epoch with that
// checkpoint. Nothing is written unless every check passes. Where `measured`
// is given, it receives the new epoch's provider request as it was measured:
// the request of the turn that follows, for the tail of `events`.
std::expected<JournalSession, std::string> journal_compaction(const JournalRun& run, const db::DbHandle& handle,
                                                              const std::string& session_key,
                                                              const JournalSession& session,
                                                              std::span<const ReplayedEvent> events,
                                                              std::int64_t through_seq, const std::string& config_hash,
                                                              const std::string& reason,
                                                              model::PreparedProviderRequest* measured = nullptr);

}  // namespace morvane::journal
