#pragma once

// The user's decision on the pending approval of a conversation's waiting
// run: approve (the same run goes on), reject or send back for revision (the
// run is completed and the transcript says why).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat/run_config_storage.hpp"
#include "db/db_handle.hpp"
#include "records/approval_details.hpp"
#include "file_access/temporary_file_access_grant.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::chat {

inline constexpr const char* kOpPendingCapabilityApproval = "chat.pending_capability_approval";
inline constexpr const char* kOpApprovePendingCapability = "chat.approve_pending_capability";
inline constexpr const char* kOpRejectPendingWrite = "chat.reject_pending_write";
inline constexpr const char* kOpRequestPendingWriteChange = "chat.request_pending_write_change";

inline constexpr const char* kNoQueuedToolCall = "The approved run no longer has a queued tool call to execute.";
inline constexpr const char* kRunNoLongerResumable = "The pending run is no longer waiting and cannot be resumed.";
inline constexpr const char* kRejectNeedsRunControl =
    "Only a remote agent's run-control request is rejected by resuming its run.";
inline constexpr const char* kApprovalGrantedSummary = "Approval granted; resuming execution";
inline constexpr const char* kWriteRejectedSummary = "Write request rejected by user";
inline constexpr const char* kWriteRevisionSummary = "Write request sent back for revision";
inline constexpr const char* kWriteRejectedFeedback = "The pending write request for {} was rejected by the user.";
inline constexpr const char* kToolFeedbackAgent = "orchestrator_tool_feedback";

// The newest pending approval of a waiting run of the conversation.
std::expected<std::optional<records::PendingCapabilityApprovalRecord>, std::string> pending_capability_approval(
    const db::DbHandle& db, const std::string& conversation_id);

// Verifies the queued call against the stored payload, releases what was
// approved, adds the grant and sets the run running again; the run's
// configuration to resume with. `decision` is "reject" for a refused
// run-control request, else absent.
std::expected<NormalizedRunConfig, std::string> approve_pending_capability(
    const db::DbHandle& db, const records::PendingCapabilityApprovalRecord& approval,
    std::optional<std::string> decision, std::optional<file_access::TemporaryFileAccessGrant> grant,
    const std::string& conversation_id);

std::expected<void, std::string> reject_pending_write(const db::DbHandle& db, const std::string& conversation_id,
                                                      const records::PendingCapabilityApprovalRecord& approval,
                                                      const std::string& decided_at);

std::expected<void, std::string> request_pending_write_change(const db::DbHandle& db,
                                                              const std::string& conversation_id,
                                                              const records::PendingCapabilityApprovalRecord& approval,
                                                              const std::string& note, const std::string& decided_at);

// Completes the run's approval step with the decision in its output.
std::expected<void, std::string> record_plan_decision_step(db::Transaction& tx,
                                                           const records::PendingCapabilityApprovalRecord& approval,
                                                           std::string_view decision, std::string_view decided_at);

}  // namespace morvane::chat
