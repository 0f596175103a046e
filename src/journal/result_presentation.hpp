#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_handle.hpp"
#include "journal/admission.hpp"
#include "journal/session_key.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view tool_start_checksum_error = "context.recoverable: tool start checksum mismatch";
inline constexpr std::string_view steering_changed_error =
    "context.recoverable: steering changed during result preparation";
inline constexpr std::string_view context_changed_error = "context.recoverable: context changed during result preparation";
inline constexpr std::string_view missing_settings_error = "Missing settings";
inline constexpr std::string_view capability_search_too_large_error =
    "context.recoverable: capability search returned too many complete schemas; narrow or paginate the search";
inline constexpr std::string_view preparation_cancelled_error = "operation.cancelled: result preparation cancelled";
inline constexpr std::string_view condenser_unavailable_error = "Result condensation unavailable";

// A finished top-level call whose result the model has not seen yet.
struct PendingToolResult {
  std::string call_id;
  std::string name;
  std::string tool_id;
  std::optional<std::string> arguments;
  nlohmann::json outcome;
  std::int64_t result_seq = 0;
  std::optional<std::string> description;
};

struct PendingResults {
  std::vector<PendingToolResult> results;
  std::string current_request;
  std::optional<std::string> fingerprint;
  std::int64_t next_seq = 0;
};

struct PreparedToolResult {
  std::string call_id;
  std::string name;
  nlohmann::json outcome;
  std::int64_t result_seq = 0;
  std::optional<std::string> condensed;
};

// Estimated input tokens above which a result is condensed, and the output
// tokens its condensation may take.
struct PresentationLimits {
  std::uint64_t threshold = 0;
  std::uint64_t target = 0;
};
PresentationLimits presentation_limits(const model::ModelBudget& budget);

// What a condensation is told first about relevance: the current request and
// the active task, ending where the recent context follows.
std::string condensation_relevance_head(std::string_view request, const std::optional<records::ActiveTask>& task);

// "ok" false, or "output"."isError" true; other forms count as success.
bool journal_outcome_failed(const nlohmann::json& outcome);

// Changes with the conversation's messages, queued steering and updated_at.
std::expected<std::string, std::string> journal_conversation_fingerprint(db::Transaction& tx,
                                                                         std::string_view conversation);

// What "agent.results.pending" reads, inside a read transaction that has
// found the session already.
std::expected<PendingResults, std::string> journal_pending_results(db::Transaction& tx, std::string_view session,
                                                                   const std::optional<std::string>& conversation);
// "agent.results.pending".
std::expected<PendingResults, std::string> journal_results_pending(const db::DbHandle& handle, std::string session,
                                                                   std::optional<std::string> conversation);
// "agent.results.publish": refused when the session or the conversation
// changed since the pending read.
std::expected<void, std::string> journal_results_publish(const db::DbHandle& handle, std::string session,
                                                         std::vector<PreparedToolResult> results,
                                                         std::optional<std::string> conversation,
                                                         std::optional<std::string> fingerprint,
                                                         std::int64_t next_seq);

// The results of finished calls ready to be shown to the model, those too
// large for the context condensed; nothing when none waits.
struct ResultPublication {
  std::string session;
  std::vector<PreparedToolResult> results;
  std::optional<std::string> conversation;
  std::optional<std::string> fingerprint;
  std::int64_t next_seq = 0;
};
std::expected<std::optional<ResultPublication>, std::string> journal_results_prepare(
    const JournalRun& run, std::span<const AdmissionEvent> admission_events);
// The same from results read already ("agent.results.pending").
std::expected<std::optional<ResultPublication>, std::string> journal_results_prepare(
    const JournalRun& run, std::span<const AdmissionEvent> admission_events, PendingResults pending);
// The publication inside the caller's write transaction, refused as
// "agent.results.publish" is.
std::expected<void, std::string> journal_publish_results(db::Transaction& tx, const ResultPublication& publication);

// Shows the results of finished calls to the model, condensing those too
// large for the context; runs before the turn's own events are admitted.
std::expected<void, std::string> journal_results_pending_and_publish(const JournalRun& run,
                                                                     std::span<const AdmissionEvent> admission_events);

// Appends one outcome as the "result:{call}" event the model sees (a replaced
// outcome under an id of its own, see journal_replace_tool_result) and marks
// the call presented; inside the caller's write transaction.
std::expected<void, std::string> journal_present_tool_outcome(db::Transaction& tx, std::string_view session,
                                                              std::string_view call_id, std::string_view name,
                                                              const nlohmann::json& outcome, std::int64_t result_seq,
                                                              std::optional<std::string> condensed);

}  // namespace morvane::journal
