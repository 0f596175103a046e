/*
 * Settles a process run that is paused on a capability approval. Accepting loads the run with its
 * pending approval, checks what is being approved, rewrites the stored session state so the
 * waiting call can go on, sets the rows back to 'running' and then spawns the run again. Rejecting
 * instead ends the run, its node attempt and its execution as 'failed', except for one kind of
 * approval that is answered by resuming. Both paths load the approval first and then write with
 * conditions on the waiting status, so a run that has left that status in between is refused.
 */
#include <fmt/format.h>

#include "chat/approval_verification.hpp"
#include "chat/run_rows.hpp"
#include "db/db_facade.hpp"
#include "orchestrator/engine/turn_end.hpp"
#include "orchestrator/turn/tool_runtime.hpp"
#include "process/board_walk.hpp"
#include "process/detail/runner_parts.hpp"
#include "process/run_endings.hpp"
#include "process/run_reads.hpp"
#include "records/approval_payload.hpp"
#include "utils/time.hpp"

namespace morvane::process {
namespace {

using Result = std::expected<void, std::string>;

inline constexpr const char* kOpNodeAccessResume = "process.node_access.resume";
inline constexpr const char* kOpAcceptApproval = "process.approval.accept";
inline constexpr const char* kOpRejectApproval = "process.approval.reject";
inline constexpr const char* kNodeAccessCheckId = "internal.process.file_access";

inline constexpr const char* kNoPendingProcessApproval = "This process run has no pending approval.";
inline constexpr const char* kNotNodeAccessCheck =
    "This process is no longer waiting for the obsolete node access check.";
inline constexpr const char* kPausedNodeWithoutSettings = "The paused process node no longer has settings.";
inline constexpr const char* kNoQueuedNodeCall = "The approved process node no longer has a queued tool call to execute.";
inline constexpr const char* kOnlyAccessCheckContinues =
    "Only the obsolete node access check can be continued without approval.";
inline constexpr const char* kNotWaitingForApproval = "This process run is not waiting for capability approval";
inline constexpr const char* kInvalidApprovalPayload = "Invalid approval payload: {}";
inline constexpr const char* kContinuingExecution = "Continuing process execution";
inline constexpr const char* kWriteRejected = "Write request rejected by user";

// The node's file access, rebuilt from its current settings the way its
// execution builds it; only its refusal matters here.
Result check_paused_node_access(const ProcessRunner& runner, const records::ProcessNodeApprovalRecord& pending) {
  // The run is read afresh because the rebuild needs its board snapshot and checkpoint, and the
  // approval record is only used here for its run and node ids.
  auto run = db::db_read(runner.db, kOpNodeAccessResume, pending.run_id,
                         [id = pending.run_id](db::Transaction& tx) { return read_process_run_row(tx, id); });
  if (!run) return std::unexpected(std::move(run.error()));
  if (!*run) return std::unexpected(fmt::format(fmt::runtime(kProcessRunNotFound), pending.run_id));
  auto node = find_board_node((*run)->snapshot, pending.node_id);
  // A node gone from the board, a node without settings and a runner without tools all end in the
  // same message. The last test also has to come before `*runner.tools` is dereferenced below.
  if (!node || !node->process_settings || !runner.tools) return std::unexpected(std::string(kPausedNodeWithoutSettings));
  auto inherited = orchestrator::turn::node_file_access_context_for_entries(
      *runner.tools, (*run)->checkpoint.inherited_file_restrictions);
  // Stays empty when the node has no file access settings, which is a different input to the
  // rebuild from settings that hold an empty entry list.
  std::optional<std::vector<file_access::ProcessFileAccessEntry>> own;
  if (node->process_settings->file_access) own = node->process_settings->file_access->entries;
  auto rebuilt = orchestrator::turn::node_file_access_context(inherited, own);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  return {};
}

// Releases what the approval covers in the node's stored session state and
// sets its rows running again, in one transaction.
Result accept_in_storage(const db::DbHandle& db, const records::ProcessNodeApprovalRecord& pending,
                         const std::optional<file_access::TemporaryFileAccessGrant>& grant,
                         const std::optional<std::string>& decision, bool continue_flag) {
  return db::db_write(db, kOpAcceptApproval, pending.run_id, [&](db::Transaction& tx) -> Result {
    // The approval row links to the execution run whose session state holds the queued call. The
    // id is fetched now because the row is deleted further down.
    auto execution = tx.query_optional("SELECT run_id FROM execution_pending_approvals WHERE id = ?1",
                                       [](const db::Statement& row) { return row.column_text(0); }, pending.id);
    if (!execution) return std::unexpected(std::move(execution.error()));
    // Without an approval row the state stays default-constructed, and the checks below are made
    // against that.
    records::RunSessionState state;
    if (*execution) {
      auto stored = chat::load_run_session_state(tx, **execution);
      if (!stored) return std::unexpected(std::move(stored.error()));
      state = std::move(*stored);
    }
    // The payload is checked against the state just loaded in this transaction, not against
    // anything the caller read earlier.
    if (auto verified = chat::verify_approved_tool_call(pending.approval_payload_json, state); !verified)
      return verified;
    // Tested ahead of the branch, so the access check needs a queued call too, even though its
    // pending turn state is then cleared.
    if (state.pending_tool_calls.empty()) return std::unexpected(std::string(kNoQueuedNodeCall));
    auto payload = records::parse_approval_payload(pending.approval_payload_json);
    if (!payload) return std::unexpected(fmt::format(fmt::runtime(kInvalidApprovalPayload), payload.error()));
    // Both the capability id and the payload type must match. An approval that has the id but
    // another payload is handled as an ordinary approval in the else branch.
    if (pending.capability_id == kNodeAccessCheckId && std::holds_alternative<records::FileAccessApproval>(*payload)) {
      // No call is released here: the pending turn state is cleared instead, and neither the grant
      // nor the decision is used.
      orchestrator::clear_pending_turn_state(state);
    } else {
      // The caller has already refused the flag for other capability ids, so this catches an
      // approval that has the access check's id with a different payload type.
      if (continue_flag) return std::unexpected(std::string(kOnlyAccessCheckContinues));
      // The decision matters for approvals that continue an A2A run; a rejection of such a run
      // arrives here as the text "reject".
      auto continuation = chat::verify_approved_a2a_continuation(pending.approval_payload_json, state, decision);
      if (!continuation) return std::unexpected(std::move(continuation.error()));
      // Only the call the user saw is released; the others meet the gate again.
      chat::release_approved_calls(state, grant);
      if (grant) {
        chat::add_temporary_grant(state, *grant);
        // The shown call runs under its grant; the rest of its batch is held
        // back and meets the access check again, so a folder the grant does
        // not reach waits for its own approval instead of stopping this one.
        state.pending_tool_calls_approved = true;
      }
    }
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    // State and status change in one statement, and finished_at is cleared because the execution
    // is going on again.
    auto resumed = tx.run(
        "UPDATE execution_runs SET status = 'running', summary = ?1, state_json = ?2, finished_at = NULL WHERE id = ?3 "
        "AND status = 'waiting'",
        kContinuingExecution, records::serialize_run_session_state(state), execution->value_or(std::string()));
    if (!resumed) return resumed;
    // Exactly one waiting execution must have been resumed. If its status moved on after the
    // approval was loaded, the update matches no row, and the node and process rows are not
    // touched.
    if (tx.changes() != 1) return std::unexpected(std::string(kNotWaitingForApproval));
    // The attempt number is part of the key, so other attempts of the same node keep the status
    // they ended with.
    if (auto node = tx.run("UPDATE process_node_runs SET status = 'running' WHERE run_id = ?1 AND node_id = ?2 AND "
                           "attempt = ?3 AND status = 'waiting_capability_approval'",
                           pending.run_id, pending.node_id, pending.attempt);
        !node)
      return node;
    if (auto removed = tx.run("DELETE FROM execution_pending_approvals WHERE id = ?1", pending.id); !removed)
      return removed;
    return tx.run("UPDATE process_runs SET status = 'running', summary = ?1, updated_at = ?2 WHERE id = ?3 AND status = "
                  "'waiting_capability_approval'",
                  kContinuingExecution, *now, pending.run_id);
  });
}

// Ends the process run, the node attempt, the execution and the trigger event with the same reason
// and the same timestamp, which the caller takes once and passes in.
Result reject_in_storage(const db::DbHandle& db, const records::ProcessNodeApprovalRecord& pending,
                         const std::string& now) {
  return db::db_write(db, kOpRejectApproval, pending.run_id, [&](db::Transaction& tx) -> Result {
    auto failed = tx.run(
        "UPDATE process_runs SET status = 'failed', summary = ?1, waiting_gate_json = NULL, updated_at = ?2, "
        "finished_at = ?2 WHERE id = ?3 AND status = 'waiting_capability_approval'",
        kWriteRejected, now, pending.run_id);
    if (!failed) return failed;
    // This update comes first and decides the outcome. When two rejections have both loaded the
    // same pending approval, the later one finds the status already 'failed', changes 0 rows and
    // stops with the not-waiting error.
    if (tx.changes() != 1) return std::unexpected(std::string(kNotWaitingForApproval));
    if (auto node = tx.run("UPDATE process_node_runs SET status = 'failed', raw_response = ?1, finished_at = ?2 WHERE "
                           "run_id = ?3 AND node_id = ?4 AND attempt = ?5 AND status = 'waiting_capability_approval'",
                           kWriteRejected, now, pending.run_id, pending.node_id, pending.attempt);
        !node)
      return node;
    // The execution is found through the approval row, so this has to run before the delete below;
    // afterwards the subquery would find nothing and the execution would stay 'waiting'.
    if (auto execution = tx.run("UPDATE execution_runs SET status = 'failed', summary = ?1, finished_at = ?2 WHERE id = "
                                "(SELECT run_id FROM execution_pending_approvals WHERE id = ?3) AND status = 'waiting'",
                                kWriteRejected, now, pending.id);
        !execution)
      return execution;
    if (auto removed = tx.run("DELETE FROM execution_pending_approvals WHERE id = ?1", pending.id); !removed)
      return removed;
    return finish_run_trigger_event(tx, pending.run_id, "failed", std::string(kWriteRejected), now);
  });
}

}  // namespace

// Acceptance runs in three stages: checks on the loaded approval, one storage write, then a new
// spawn of the run. An error in any stage returns at once, so a refused acceptance spawns nothing.
// The returned detail is loaded again at the end, since `state` still describes the paused run.
std::expected<ProcessRunDetail, std::string> accept_process_approval(const ProcessRunner& runner,
                                                                     const RunEmit& emit, const std::string& run_id,
                                                                     const std::optional<std::string>& decision,
                                                                     bool continue_flag) {
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  if (!state->pending_capability_approval) return std::unexpected(std::string(kNoPendingProcessApproval));
  const auto& pending = *state->pending_capability_approval;
  const bool access_check = pending.capability_id == kNodeAccessCheckId;
  // Continuing without a decision is allowed for the access check alone; anything else is turned
  // away before its payload is read.
  if (continue_flag && !access_check) return std::unexpected(std::string(kNotNodeAccessCheck));
  std::optional<file_access::TemporaryFileAccessGrant> grant;
  // The access check brings no grant of its own: the node's present settings must yield a usable
  // file access context. Other approvals may carry a temporary grant in the payload, and `grant`
  // stays empty when they do not.
  if (access_check) {
    if (auto checked = check_paused_node_access(runner, pending); !checked)
      return std::unexpected(std::move(checked.error()));
  } else {
    auto read = chat::file_access_grant_from_payload(pending.approval_payload_json);
    if (!read) return std::unexpected(std::move(read.error()));
    grant = std::move(*read);
  }
  if (auto accepted = accept_in_storage(runner.db, pending, grant, decision, continue_flag); !accepted)
    return std::unexpected(std::move(accepted.error()));
  if (auto spawned = spawn_process_run(runner, emit, run_id, state->run.workspace_thread_id); !spawned)
    return std::unexpected(std::move(spawned.error()));
  return load_process_run_state(runner.db, run_id);
}

// Loads and parses the approval before choosing a path, because the payload type decides whether
// rejection ends the run or resumes it.
std::expected<ProcessRunDetail, std::string> reject_process_approval(const ProcessRunner& runner,
                                                                     const RunEmit& emit, const std::string& run_id) {
  auto state = load_process_run_state(runner.db, run_id);
  if (!state) return state;
  if (!state->pending_capability_approval) return std::unexpected(std::string(kNoPendingProcessApproval));
  const auto& pending = *state->pending_capability_approval;
  auto payload = records::parse_approval_payload(pending.approval_payload_json);
  if (!payload) return std::unexpected(fmt::format(fmt::runtime(kInvalidApprovalPayload), payload.error()));
  // For this type a rejection is an answer the run has to carry on with. It takes the accept path
  // with the decision "reject", so the run goes back to 'running' and is spawned instead of being
  // marked 'failed'.
  if (std::holds_alternative<records::A2aRunControlApproval>(*payload))
    return accept_process_approval(runner, emit, run_id, std::string("reject"), false);
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto rejected = reject_in_storage(runner.db, pending, *now); !rejected)
    return std::unexpected(std::move(rejected.error()));
  // Published only after the rejection is stored; a refused one returns above without an event.
  runner.progress.hub().publish_app_event("trigger.dispatch", run_id);
  return load_process_run_state(runner.db, run_id);
}

}  // namespace morvane::process
