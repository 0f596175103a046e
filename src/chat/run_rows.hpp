#pragma once

// Shared functions over the runs of chat runs and their pending approvals,
// run inside the calling storage operation's transaction.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_run_records.hpp"
#include "chat/transcript_storage.hpp"
#include "records/approval_details.hpp"
#include "records/run_session_state.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kRunNoLongerWaiting = "The pending run is no longer waiting and cannot be resolved.";
inline constexpr std::size_t kMaxListedRuns = 20;

// Newest by started_at, ties by the greater id.
std::expected<std::optional<RunRecord>, std::string> latest_execution_run(db::Transaction& tx,
                                                                          std::string_view conversation_id);

// The kMaxListedRuns newest, started_at descending, ties by insertion.
std::expected<std::vector<RunRecord>, std::string> list_conversation_runs(db::Transaction& tx,
                                                                          std::string_view conversation_id);

// Moves a running or waiting run; false when it is in another status or missing.
std::expected<bool, std::string> update_run_status(db::Transaction& tx, std::string_view run_id,
                                                   std::string_view status,
                                                   const std::optional<std::string>& finished_at,
                                                   std::string_view summary,
                                                   const std::optional<std::string>& state_json);

// Completes the approval's waiting run, removes the approval and touches
// the conversation.
std::expected<void, std::string> resolve_waiting_run(db::Transaction& tx, std::string_view conversation_id,
                                                     const records::PendingCapabilityApprovalRecord& approval,
                                                     std::string_view finished_at, std::string_view summary);

std::expected<records::RunSessionState, std::string> load_run_session_state(db::Transaction& tx,
                                                                            std::string_view run_id);

// Stores the approval (prefix "approval") and links it to the newest open
// approval step of its tool.
std::expected<void, std::string> insert_pending_approval(db::Transaction& tx, std::string_view run_id,
                                                         const NewPendingApproval& approval, const IdMaker& make_id);

// The most recently updated pending approval among the conversation's waiting runs.
std::expected<std::optional<records::PendingCapabilityApprovalRecord>, std::string> load_pending_approval(
    db::Transaction& tx, std::string_view conversation_id);

}  // namespace morvane::chat
