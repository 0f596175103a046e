/*
 * Closes tool calls that have no result by appending a failed outcome to the journal, pointing the
 * call's row at that event and, for top-level calls, presenting the outcome to the model. Started
 * and unstarted calls are selected by separate queries but go through the same closing step. A
 * null result_seq marks a call as open, so a closed one is not selected again. Functions given a
 * transaction work inside the caller's write, while those given a handle or a run go through a
 * journal operation. Settling a session checks with a read first and then combines both kinds of
 * closing in one write.
 */
#include "journal/call_cancellation.hpp"

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/operations.hpp"
#include "journal/result_presentation.hpp"
#include "journal/session_events.hpp"

namespace morvane::journal {

namespace {

// The columns of an agent_calls row that closing needs. A call is top-level when its id equals its
// parent.
struct Call {
  std::string session;
  std::string id;
  std::string name;
  std::string parent;
};

// The outcome becomes the call's result; a top-level call's is shown to the
// model at once, so the next request carries it.
std::expected<void, std::string> close_call(db::Transaction& tx, const Call& call, const nlohmann::json& outcome) {
  // The event comes first because its sequence number is what the row stores as result_seq. A call
  // with id c1 is written under the key raw:c1.
  auto seq = journal_append_event(tx, call.session, "raw:" + call.id, "tool_outcome", journal_json_text(outcome));
  if (!seq) return std::unexpected(std::move(seq.error()));
  if (auto done = tx.run("UPDATE agent_calls SET result_seq=?3 WHERE session_id=?1 AND call_id=?2", call.session,
                         call.id, *seq);
      !done) {
    // The event is already appended at this point, so the caller must fail its transaction to
    // avoid keeping an outcome no call row refers to.
    return done;
  }
  // A child call ends here: its result is recorded but not presented on its own.
  if (call.id != call.parent) return {};
  return journal_present_tool_outcome(tx, call.session, call.id, call.name, outcome, *seq, std::nullopt);
}

// Reads by position, so both queries that use it must select session_id, call_id, name and
// parent_id in this order.
Call call_of(const db::Statement& r) {
  return Call{r.column_text(0), r.column_text(1), r.column_text(2), r.column_text(3)};
}

}  // namespace

std::expected<void, std::string> journal_cancel_unstarted_calls(db::Transaction& tx, std::string_view session,
                                                                std::string_view status,
                                                                std::optional<std::string_view> error) {
  // A top-level call is its own parent and so matches the child subquery too, but with started=0
  // it does not exclude itself. Only direct children are looked at.
  auto calls = tx.query_rows(
      "SELECT session_id,call_id,name,parent_id FROM agent_calls WHERE session_id=?1 AND started=0 AND "
      "result_seq IS NULL AND NOT EXISTS (SELECT 1 FROM agent_calls child WHERE child.session_id=?1 AND "
      "child.parent_id=agent_calls.call_id AND child.started=1)",
      call_of, session);
  if (!calls) return std::unexpected(std::move(calls.error()));
  for (const Call& call : *calls) {
    nlohmann::json outcome{
        {"callId", call.id},
        {"ok", false},
        {"output", {{"executed", false}, {"isError", true}, {"status", std::string(status)}}}};
    // Rejecting a refused reply passes its text here. Settling and approval decisions pass none,
    // and the member is then absent.
    if (error) outcome["output"]["error"] = std::string(*error);
    // Stops at the first failure. Calls closed before it stay written in the transaction unless
    // the caller rolls back.
    if (auto done = close_call(tx, call, outcome); !done) return done;
  }
  return {};
}

// A null session makes the first condition true for every row, which widens the selection to all
// sessions. In the ordering, call_id=parent_id is 0 for a child and 1 for a top-level call, so
// children sort first within their session, and rowid orders the rest.
std::expected<std::uint64_t, std::string> journal_interrupt_started_calls(db::Transaction& tx,
                                                                          std::optional<std::string_view> session) {
  // Children first: a parent's result may sum up its children's.
  auto calls = tx.query_rows(
      "SELECT session_id,call_id,name,parent_id FROM agent_calls WHERE (?1 IS NULL OR session_id=?1) AND "
      "started=1 AND result_seq IS NULL ORDER BY session_id, call_id=parent_id, rowid",
      call_of, session);
  if (!calls) return std::unexpected(std::move(calls.error()));
  for (const Call& call : *calls) {
    // Unlike the outcome of an unstarted call, this one has no "executed" member, because whether
    // the effect took place is not known.
    const nlohmann::json outcome{{"callId", call.id},
                                 {"ok", false},
                                 {"output",
                                  {{"error", std::string(interrupted_call_text)},
                                   {"isError", true},
                                   {"status", std::string(interrupted_call_status)}}}};
    if (auto done = close_call(tx, call, outcome); !done) return std::unexpected(std::move(done.error()));
  }
  return calls->size();
}

std::expected<void, std::string> journal_settle_calls(const db::DbHandle& handle, std::string session) {
  // The key is a copy because session is moved into the second operation while both lambdas still
  // need the value.
  const std::string key = session;
  // Most runs leave nothing open: a read finds that without a synced write.
  auto open = journal_operation(handle, op::calls_unfinished, key, [key](db::Transaction& tx) {
    // Either condition is enough to require the write: a pending request with no open call still
    // has to be failed.
    return tx.query_one(
        "SELECT EXISTS(SELECT 1 FROM agent_calls WHERE session_id=?1 AND result_seq IS NULL) OR "
        "EXISTS(SELECT 1 FROM agent_requests WHERE session_id=?1 AND status='pending')",
        [](const db::Statement& r) { return r.column_int64(0) != 0; }, key);
  });
  if (!open) return std::unexpected(std::move(open.error()));
  // The write below makes its own selections again and does not rely on rows seen by this read.
  if (!*open) return {};
  return journal_operation(handle, op::calls_settle, std::move(session),
                           [key](db::Transaction& tx) -> std::expected<void, std::string> {
                             auto interrupted = journal_interrupt_started_calls(tx, key);
                             if (!interrupted) return std::unexpected(std::move(interrupted.error()));
                             // Nor can a request the run sent still be answered: the
                             // session's next turn sends its own.
                             if (auto failed = tx.run("UPDATE agent_requests SET status='failed' WHERE session_id=?1 "
                                                      "AND status='pending'",
                                                      key);
                                 !failed)
                               return failed;
                             // These calls get the same status as the started ones, but
                             // "executed": false still tells the two apart.
                             return journal_cancel_unstarted_calls(tx, key, interrupted_call_status);
                           });
}

std::expected<std::vector<UnfinishedCall>, std::string> journal_unfinished_calls(const db::DbHandle& handle) {
  // The query spans all sessions, so a fixed word is passed where the other operations pass a
  // session key.
  return journal_operation(handle, op::calls_unfinished, "startup", [](db::Transaction& tx) {
    // The planned execution's tool and arguments win over what the model wrote. The final 'null'
    // means the parser below gets valid JSON even when both argument columns are null.
    return tx.query_rows(
        "SELECT call_id, coalesce(execution_tool_id, name), coalesce(execution_arguments_json, arguments_json, 'null') "
        "FROM agent_calls WHERE started=1 AND result_seq IS NULL",
        [](const db::Statement& r) {
          // Parsing has exceptions turned off, so malformed arguments give a discarded value
          // instead of a throw. Test for that before using them.
          return UnfinishedCall{r.column_text(0), r.column_text(1),
                                nlohmann::json::parse(r.column_text(2), nullptr, false)};
        });
  });
}

std::expected<void, std::string> journal_reject_unstarted_calls(const JournalRun& run, std::string error) {
  // Without a database there are no journaled calls to close, which counts as success.
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::calls_settle, key, [key, error](db::Transaction& tx) {
    return journal_cancel_unstarted_calls(tx, key, rejected_call_status, error);
  });
}

std::expected<void, std::string> journal_record_approval_environment(db::Transaction& tx, std::string_view session,
                                                                     std::string_view decision) {
  auto exists = journal_session_exists(tx, session);
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A decision for a session the journal does not hold is dropped without an error.
  if (!*exists) return {};
  const nlohmann::json text{{"decision", std::string(decision)}, {"type", "approval_decision"}};
  auto appended = journal_append_environment(tx, session, "approval", text);
  if (!appended) return std::unexpected(std::move(appended.error()));
  // Other decisions leave the unstarted calls open.
  if (decision != "rejected" && decision != "revision") return {};
  // The decision doubles as the status, so a call closed by "revision" carries the status
  // "revision".
  return journal_cancel_unstarted_calls(tx, session, decision);
}

}  // namespace morvane::journal
