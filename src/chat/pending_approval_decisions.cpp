/*
 * Carries out a user's decision on an approval that holds up a waiting run. Approval checks the
 * queued call against the stored payload, sets the run running again and returns its
 * configuration. Rejection and revision share one closing path, which resolves the run and adds a
 * message to the transcript. All three complete the approval step, record the decision in the
 * journal and clear the approval from the runtime state. Each decision is a single job in one
 * write transaction and stops at the first error, so the order of its steps matters.
 */
#include "chat/pending_approval_decisions.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chat/approval_verification.hpp"
#include "chat/conversation_records.hpp"
#include "chat/run_rows.hpp"
#include "chat/runtime_state_storage.hpp"
#include "chat/transcript_storage.hpp"
#include "db/db_facade.hpp"
#include "journal/call_cancellation.hpp"
#include "records/conversation_runtime_state.hpp"
#include "utils/ids.hpp"
#include "utils/json/text_writer.hpp"
#include "utils/time.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::first_row;
using storage_steps::run;

// Loads the whole runtime state, drops the approval summary and the reattached context blocks, and
// stores the rest as it was read. Both belong to the pending request, so every decision path ends
// its hold on them here.
std::expected<void, std::string> clear_runtime_approval(db::Transaction& tx, std::string_view conversation_id) {
  auto runtime = load_runtime_state(tx, conversation_id);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  runtime->pending_approval_summary.reset();
  runtime->reattached_context_blocks.clear();
  return store_runtime_state(tx, conversation_id, *runtime);
}

// Reads the payload by approval id inside the deciding transaction, because the caller's record
// was read earlier. A missing row means the approval is gone and is reported as a run that cannot
// be resumed; a NULL payload becomes an empty text and is left to the verification.
std::expected<std::string, std::string> stored_payload_text(db::Transaction& tx, std::string_view approval_id) {
  auto row = first_row(tx, "SELECT approval_payload_json FROM execution_pending_approvals WHERE id = ?1", approval_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(std::string(kRunNoLongerResumable));
  return (*row)->column_optional_text(0).value_or("");
}

// The step named by the approval, else the newest open approval step of its tool.
std::expected<std::optional<std::string>, std::string> approval_step_id(
    db::Transaction& tx, const records::PendingCapabilityApprovalRecord& approval) {
  if (approval.agent_step_id) return approval.agent_step_id;
  // An empty capability name matches a step of any tool. Only running or waiting steps count, so a
  // step already completed by an earlier decision is not picked again; rowid settles equal start
  // times.
  auto row = first_row(tx,
                       "SELECT id FROM execution_steps WHERE run_id = ?1 AND step_type = 'approval' AND status IN "
                       "('running', 'waiting') AND (tool_name = ?2 OR ?2 = '') ORDER BY started_at DESC, rowid DESC "
                       "LIMIT 1",
                       approval.run_id, approval.capability_name);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return (*row)->column_text(0);
}

// A finished run and its transcript entry: the rejection and the revision.
std::expected<void, std::string> close_write_request(db::Transaction& tx, std::string_view conversation_id,
                                                     const records::PendingCapabilityApprovalRecord& approval,
                                                     std::string_view decided_at, std::string_view summary,
                                                     std::string_view step_decision,
                                                     std::string_view journal_decision, NewChatMessage message) {
  // The run is resolved first, so a run that can no longer be closed gets no step, journal entry
  // or message. The step and the journal take separate words: a revision is "revision_requested"
  // in the one and "revision" in the other.
  if (auto closed = resolve_waiting_run(tx, conversation_id, approval, decided_at, summary); !closed) return closed;
  if (auto step = record_plan_decision_step(tx, approval, step_decision, decided_at); !step) return step;
  auto journaled = journal::journal_record_approval_environment(tx, conversation_id, journal_decision);
  if (!journaled) return journaled;
  // The message takes the time of the decision, the same value that the run and the step receive,
  // so the three records agree.
  message.created_at = std::string(decided_at);
  auto inserted =
      insert_chat_message(tx, conversation_id, {std::move(message)}, [](std::string_view p) { return new_prefixed_id(p); });
  if (!inserted) return inserted;
  return clear_runtime_approval(tx, conversation_id);
}

}  // namespace

// Finds the step, merges the decision into its stored output and marks it completed, whatever the
// decision was. Having no matching step counts as success, so a run without an approval step can
// still be decided.
std::expected<void, std::string> record_plan_decision_step(db::Transaction& tx,
                                                           const records::PendingCapabilityApprovalRecord& approval,
                                                           std::string_view decision, std::string_view decided_at) {
  auto step_id = approval_step_id(tx, approval);
  if (!step_id) return std::unexpected(std::move(step_id.error()));
  if (!*step_id) return {};
  auto row = first_row(tx, "SELECT output_json FROM execution_steps WHERE id = ?1", **step_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  nlohmann::json output = nlohmann::json::object();
  if (const auto text = (*row)->column_optional_text(0)) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object.
    // Such text, or an array or number, is replaced by a new object; a valid object keeps its
    // other keys beside decision, decidedAt and actor.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_object()) output = std::move(parsed);
  }
  output["decision"] = std::string(decision);
  output["decidedAt"] = std::string(decided_at);
  output["actor"] = "user";
  auto updated = run(tx, "UPDATE execution_steps SET status = 'completed', finished_at = ?1, output_json = ?2 WHERE id = ?3",
                     decided_at, json::write_json_compact(output), **step_id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return {};
}

std::expected<std::optional<records::PendingCapabilityApprovalRecord>, std::string> pending_capability_approval(
    const db::DbHandle& db, const std::string& conversation_id) {
  return db::db_read(db, kOpPendingCapabilityApproval, conversation_id,
                     [conversation_id](db::Transaction& tx) { return load_pending_approval(tx, conversation_id); });
}

// Works on a copy of the run's session state in memory: verification reads it, the release and the
// grant change it, and it is written back near the end. The captured values are copies, so the job
// does not depend on the caller's arguments staying alive.
std::expected<NormalizedRunConfig, std::string> approve_pending_capability(
    const db::DbHandle& db, const records::PendingCapabilityApprovalRecord& approval,
    std::optional<std::string> decision, std::optional<file_access::TemporaryFileAccessGrant> grant,
    const std::string& conversation_id) {
  return db::db_write(
      db, kOpApprovePendingCapability, approval.run_id,
      [approval, decision = std::move(decision), grant = std::move(grant),
       conversation_id](db::Transaction& tx) -> std::expected<NormalizedRunConfig, std::string> {
        auto state = load_run_session_state(tx, approval.run_id);
        if (!state) return std::unexpected(std::move(state.error()));
        auto payload = stored_payload_text(tx, approval.id);
        if (!payload) return std::unexpected(std::move(payload.error()));
        // Verification comes before any change, against the payload in the database and not the
        // fields of the caller's record.
        if (auto verified = verify_approved_tool_call(*payload, *state); !verified)
          return std::unexpected(std::move(verified.error()));
        if (state->pending_tool_calls.empty()) return std::unexpected(std::string(kNoQueuedToolCall));
        auto continuation = verify_approved_a2a_continuation(*payload, *state, decision);
        if (!continuation) return std::unexpected(std::move(continuation.error()));
        // A rejection resumes only a remote agent, which is told "reject";
        // any other call would run although the user refused it.
        if (decision == "reject" && !*continuation) return std::unexpected(std::string(kRejectNeedsRunControl));
        release_approved_calls(*state, grant);
        if (grant) add_temporary_grant(*state, *grant);
        // Only "reject" is recorded as a rejection; an absent decision or any other value is
        // recorded as "approved".
        const std::string decision_text = decision == "reject" ? "rejected" : "approved";
        auto now = utc_timestamp_now();
        if (!now) return std::unexpected(std::move(now.error()));
        // The status condition lets one decision through: if two approvals arrive for the same
        // run, the second finds it no longer waiting, changes 0 rows and ends with
        // kRunNoLongerResumable. Clearing finished_at makes the run open again.
        auto resumed = run(tx,
                           "UPDATE execution_runs SET status = 'running', finished_at = NULL, summary = ?1 "
                           "WHERE id = ?2 AND status = 'waiting'",
                           kApprovalGrantedSummary, approval.run_id);
        if (!resumed) return std::unexpected(std::move(resumed.error()));
        if (*resumed == 0) return std::unexpected(std::string(kRunNoLongerResumable));
        if (auto step = record_plan_decision_step(tx, approval, decision_text, *now); !step)
          return std::unexpected(std::move(step.error()));
        if (auto journaled = journal::journal_record_approval_environment(tx, conversation_id, decision_text);
            !journaled)
          return std::unexpected(std::move(journaled.error()));
        // With the row gone, a repeated approval already fails when it looks for the stored
        // payload.
        if (auto removed = run(tx, "DELETE FROM execution_pending_approvals WHERE id = ?1", approval.id); !removed)
          return std::unexpected(std::move(removed.error()));
        if (auto touched = run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", *now, conversation_id);
            !touched)
          return std::unexpected(std::move(touched.error()));
        if (auto cleared = clear_runtime_approval(tx, conversation_id); !cleared)
          return std::unexpected(std::move(cleared.error()));
        // Saves the released calls and the grant, which until now existed only in memory. The
        // condition on 'running' is met because of the status change above; moved before that
        // change, this update would match no row.
        auto stored = run(tx, "UPDATE execution_runs SET state_json = ?1 WHERE id = ?2 AND status = 'running'",
                          records::serialize_run_session_state(*state), approval.run_id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        return load_run_config_json(tx, approval.run_id);
      });
}

// Closes the run and leaves the refusal in the transcript as a small JSON text. The message names
// the capability by its name and the tool field by its id; both go through the JSON writer, which
// adds the quotes, so the template has none around them.
std::expected<void, std::string> reject_pending_write(const db::DbHandle& db, const std::string& conversation_id,
                                                      const records::PendingCapabilityApprovalRecord& approval,
                                                      const std::string& decided_at) {
  return db::db_write(db, kOpRejectPendingWrite, approval.run_id,
                      [conversation_id, approval, decided_at](db::Transaction& tx) -> std::expected<void, std::string> {
                        // Keys in this order: message, tool, type.
                        const std::string content = fmt::format(
                            R"({{"message":{},"tool":{},"type":"tool_feedback"}})",
                            json::write_json_compact(fmt::format(fmt::runtime(kWriteRejectedFeedback),
                                                                 approval.capability_name)),
                            json::write_json_compact(approval.capability_id));
                        // The entry has the role "user" although its text is built here; the agent
                        // name is what tells it from a message the user typed.
                        NewChatMessage message{.role = "user", .content = content};
                        message.agent_name = kToolFeedbackAgent;
                        return close_write_request(tx, conversation_id, approval, decided_at, kWriteRejectedSummary,
                                                   "rejected", "rejected", std::move(message));
                      });
}

// Closes the run as a rejection does, but stores the note unchanged as an assistant message of the
// orchestrator.
std::expected<void, std::string> request_pending_write_change(const db::DbHandle& db,
                                                              const std::string& conversation_id,
                                                              const records::PendingCapabilityApprovalRecord& approval,
                                                              const std::string& note, const std::string& decided_at) {
  return db::db_write(db, kOpRequestPendingWriteChange, approval.run_id,
                      [conversation_id, approval, note, decided_at](db::Transaction& tx) -> std::expected<void, std::string> {
                        NewChatMessage message{.role = "assistant", .content = note};
                        message.agent_name = "orchestrator";
                        return close_write_request(tx, conversation_id, approval, decided_at, kWriteRevisionSummary,
                                                   "revision_requested", "revision", std::move(message));
                      });
}

}  // namespace morvane::chat
