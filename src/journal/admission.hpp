#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_handle.hpp"
#include "journal/session_events.hpp"
#include "model/records/model_content.hpp"
#include "model/records/model_turn_request.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::journal {

inline constexpr std::string_view unresolved_tool_execution_error =
    "context.recoverable: unresolved tool execution requires recovery; effects will not be repeated automatically";
inline constexpr std::string_view missing_process_run_error = "context.recoverable: agent.admit missing process run '{}'";
inline constexpr std::string_view execution_without_process_error =
    "context.recoverable: agent.admit execution run has no process owner";
inline constexpr std::string_view mismatched_execution_run_error =
    "context.recoverable: agent.admit missing or mismatched process-node execution run '{}' for process '{}'";
inline constexpr std::string_view missing_conversation_error = "context.recoverable: agent.admit missing conversation '{}'";
inline constexpr std::string_view missing_epoch_error = "Missing epoch";
inline constexpr std::string_view too_many_media_error =
    "context.recoverable: new message exceeds maxMediaItems; attach fewer media items or adjust the application "
    "admission limit";

// The parent history a new worker session starts from (inclusive range).
struct WorkerSeed {
  std::string parent_session;
  std::int64_t from_seq = 1;
  std::int64_t through_seq = 0;
};

struct AdmissionEvent {
  std::string source_id;
  std::string kind;
  model::Content content;
};

struct AdmissionRequest {
  std::string session_key;
  // Frozen with epoch 0 when the session is created by this admission.
  model::ModelTurnRequest prefix;
  std::string config_hash;
  std::vector<AdmissionEvent> events;
  std::optional<std::string> process_run_id;
  std::optional<std::string> execution_run_id;
  std::optional<std::string> conversation_id;
  std::optional<WorkerSeed> seed;
  std::uint64_t max_media_items = 0;
  // Set: the tool cycle since the last judgement is judged in the same
  // transaction once the admission finds no call unresolved (see
  // `journal_progress`), tool id to effect.
  std::optional<std::map<std::string, std::string>> judge_progress;
  // A write the admission's transaction makes first (the finished calls'
  // results shown to the model); its refusal is the admission's.
  std::function<std::expected<void, std::string>(db::Transaction&)> publish_first;
};

struct AdmissionResult {
  JournalSession session;
  // Epoch 0 still holds history from before the journal.
  bool compaction_required = false;
  bool unresolved_tool_calls = false;
  // The judgement asked for: true when the run must stop.
  bool progress_exceeded = false;
};

std::expected<bool, std::string> has_unresolved_tool_calls(db::Transaction& tx, std::string_view session);

// "agent.before_admission": whether the session exists; fails while a call
// of the session has no result.
std::expected<bool, std::string> journal_before_admission(const db::DbHandle& handle, std::string session_key);

// "agent.admit": creates the session on first use and appends the turn's new
// events, all in one write transaction.
std::expected<AdmissionResult, std::string> journal_admit(const db::DbHandle& handle, AdmissionRequest request);
std::expected<AdmissionResult, std::string> admit_events(db::Transaction& tx, const AdmissionRequest& request);

}  // namespace morvane::journal
