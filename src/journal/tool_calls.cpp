/*
 * Keeps an `agent_calls` row for a session's tool call and moves it from planned to started to
 * resolved. The journaling functions return at once when the run has no database; otherwise they
 * pack copies of their arguments in a closure that `journal_operation` runs with a transaction. A
 * start is refused once the row is marked started or linked to a result; a result needs the row to
 * exist, and the link it sets is what a trace reference depends on. The helpers stop at the first
 * error and undo nothing themselves, so a job's earlier writes must fall with its transaction.
 */
#include "journal/tool_calls.hpp"

#include <vector>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/dispatch.hpp"
#include "journal/operations.hpp"
#include "journal/session_events.hpp"

namespace morvane::journal {
namespace {

using Done = std::expected<void, std::string>;

Done plan_calls(db::Transaction& tx, std::string_view key, const std::string& run_id,
                const std::vector<records::QueuedToolCall>& calls) {
  auto exists = journal_session_exists(tx, key);
  // Separates a failed lookup, which is passed on, from a missing session, which ends here as a
  // success.
  if (!exists || !*exists) return exists ? Done() : Done(std::unexpected(std::move(exists.error())));
  for (const records::QueuedToolCall& call : calls) {
    if (!call.call_id) return std::unexpected(std::string(planned_without_identity_error));
    // `?2` fills both `call_id` and `parent_id`, so the call is its own parent, which
    // `journal_row_outcome_since` selects on. If the row exists, the plan fills in tool and
    // arguments when no tool is set and otherwise has to match them; name, parent and run stay as
    // they were.
    if (auto done = tx.run(
            "INSERT INTO agent_calls(session_id,call_id,parent_id,name,run_id,execution_tool_id,"
            "execution_arguments_json) VALUES(?1,?2,?2,?3,?4,?3,?5) ON CONFLICT(session_id,call_id) DO UPDATE SET "
            "execution_tool_id=excluded.execution_tool_id, execution_arguments_json=excluded.execution_arguments_json "
            "WHERE agent_calls.execution_tool_id IS NULL OR (agent_calls.execution_tool_id=excluded.execution_tool_id "
            "AND agent_calls.execution_arguments_json=excluded.execution_arguments_json)",
            key, *call.call_id, call.tool_id, run_id, journal_json_text(call.arguments));
        !done) {
      return done;
    }
    // An insert or an accepted update changes one row, a refused update none. Planning call "c1"
    // twice with {"a":1} passes, since equal values are written again; planning it then with
    // {"a":2} changes 0 rows and fails. Arguments are compared as text, so equal ones must
    // serialize alike.
    if (tx.changes() != 1) return std::unexpected(std::string(execution_identity_taken_error));
  }
  return {};
}

Done start_call(db::Transaction& tx, std::string_view key, const std::string& call_id, const std::string& name,
                const std::optional<std::string>& description) {
  auto exists = journal_session_exists(tx, key);
  if (!exists || !*exists) return exists ? Done() : Done(std::unexpected(std::move(exists.error())));
  // No row gives an empty optional, so an unplanned call may start; a planned one may start until
  // it is marked started or has a result.
  auto taken = tx.query_optional("SELECT started OR result_seq IS NOT NULL FROM agent_calls WHERE session_id=?1 AND call_id=?2",
                                 [](const db::Statement& r) { return r.column_int64(0) != 0; }, key, call_id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken && **taken) return std::unexpected(std::string(tool_already_started_error));
  // On a planned row the conflict branch sets `started` alone, which leaves the planned tool and
  // arguments in place.
  if (auto done = tx.run(
          "INSERT INTO agent_calls(session_id,call_id,parent_id,name,started) VALUES(?1,?2,?3,?4,1) ON "
          "CONFLICT(session_id,call_id) DO UPDATE SET started=1",
          key, call_id, call_id, name);
      !done) {
    return done;
  }
  // Written in this member order on purpose: the payload is hashed as stored.
  nlohmann::ordered_json payload;
  payload["callId"] = call_id;
  // A missing description is stored as null, not left out, so a start payload has the same four
  // keys either way.
  payload["description"] = description ? nlohmann::ordered_json(*description) : nlohmann::ordered_json();
  payload["name"] = name;
  payload["parentId"] = call_id;
  // Call "c1" gets "start:c1" here and "raw:c1" for its outcome, so its two events go by different
  // names.
  auto appended = journal_append_event(tx, key, "start:" + call_id, "tool_start", payload.dump());
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

// Whether the outcome is stored: a session that does not exist stores none.
std::expected<bool, std::string> record_result(db::Transaction& tx, std::string_view key, const std::string& call_id,
                                               const nlohmann::json& outcome) {
  auto exists = journal_session_exists(tx, key);
  if (!exists || !*exists) return exists;
  // Appended before the call row is looked at, because the link below needs the event's seq.
  auto seq = journal_append_event(tx, key, "raw:" + call_id, "tool_outcome", journal_json_text(outcome));
  if (!seq) return std::unexpected(std::move(seq.error()));
  auto call = tx.query_optional("SELECT parent_id,name FROM agent_calls WHERE session_id=?1 AND call_id=?2",
                                [](const db::Statement& r) { return r.column_text(0); }, key, call_id);
  if (!call) return std::unexpected(std::move(call.error()));
  // The event is already appended at this point, so this error has to take the whole transaction
  // with it, or an outcome linked to no call would stay.
  if (!*call) return std::unexpected(std::string(result_without_call_error));
  // This link makes the call resolved: `start_call` now refuses it, `trace_reference` answers for
  // it, and joins on `result_seq` reach the event.
  if (auto linked = tx.run("UPDATE agent_calls SET result_seq=?3 WHERE session_id=?1 AND call_id=?2", key, call_id, *seq);
      !linked)
    return std::unexpected(std::move(linked.error()));
  return true;
}

// Has three answers: empty when the session does not exist, an error when it exists but the call
// has no linked result, and otherwise the reference text.
std::expected<std::optional<std::string>, std::string> trace_reference(db::Transaction& tx, const std::string& key,
                                                                       const std::string& id) {
  using Reference = std::optional<std::string>;
  auto exists = journal_session_exists(tx, key);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return Reference();
  // EXISTS yields one row whatever the table holds, so an unknown call reads the same as a call
  // without a result.
  auto stored = tx.query_one(
      "SELECT EXISTS(SELECT 1 FROM agent_calls WHERE session_id=?1 AND call_id=?2 AND result_seq IS NOT NULL)",
      [](const db::Statement& r) { return r.column_int64(0) != 0; }, key, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(std::string(trace_not_persisted_error));
  return Reference(journal_trace_reference_text(key, id));
}

}  // namespace

std::expected<void, std::string> journal_plan_calls(const JournalRun& run,
                                                    std::span<const records::QueuedToolCall> calls) {
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  // The span is copied into a vector, so the closure does not depend on the caller's storage.
  return journal_operation(*run.db, op::calls_plan, key,
                           [key, run_id = run.run_id, calls = std::vector(calls.begin(), calls.end())](
                               db::Transaction& tx) { return plan_calls(tx, key, run_id, calls); });
}

std::expected<void, std::string> journal_tool_start(const JournalRun& run, const std::optional<std::string>& call_id,
                                                    std::string name, std::optional<std::string> description,
                                                    std::span<const records::QueuedToolCall> plan,
                                                    db::Durability durability, db::RidingWrite rider) {
  if (!run.db) return {};
  // Without an id no start could be marked, so the call would run unguarded.
  if (!call_id) return std::unexpected(std::string(call_without_identity_error));
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, with_durability(op::tool_start, durability), key,
                           [key, run_id = run.run_id, plan = std::vector(plan.begin(), plan.end()), id = *call_id,
                            name = std::move(name), description = std::move(description),
                            rider = std::move(rider)](db::Transaction& tx) -> Done {
                             // The plan has to come first: it inserts the row with its run id. Had
                             // the start inserted the row, the plan's conflict branch would add
                             // tool and arguments but no run id, and `referenced_result`, which
                             // matches on the run, would not find the call.
                             if (!plan.empty()) {
                               if (auto planned = plan_calls(tx, key, run_id, plan); !planned) return planned;
                             }
                             if (auto started = start_call(tx, key, id, name, description); !started) return started;
                             // Comes last, so a refused plan or start returns before the caller's
                             // write is made. For a missing session both steps succeed without
                             // writing, and the rider still runs.
                             return db::run_riding_write(tx, rider);
                           });
}

// Writes the form that `journal_stored_tool_result` follows back to the event when it is a step's
// stored output; the three key names must stay the same on both sides.
std::string journal_trace_reference_text(std::string_view session, std::string_view call_id) {
  nlohmann::ordered_json reference;
  reference["agentResult"]["callId"] = call_id;
  reference["agentResult"]["sessionId"] = session;
  return reference.dump();
}

std::expected<std::optional<std::string>, std::string> journal_tool_result(const JournalRun& run,
                                                                           const nlohmann::json& outcome,
                                                                           db::Durability durability,
                                                                           db::RidingWrite rider) {
  // Tested before the outcome is looked at, so without a database even an outcome that names no
  // call succeeds.
  if (!run.db) return std::optional<std::string>();
  const auto id = outcome.is_object() ? outcome.find("callId") : outcome.end();
  // An outcome that names no call cannot be linked; reporting success would lose it.
  if (id == outcome.end() || !id->is_string()) return std::unexpected(std::string(result_without_call_error));
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, with_durability(op::tool_result, durability), key,
                           [key, call_id = id->get<std::string>(), outcome, rider = std::move(rider)](
                               db::Transaction& tx) -> std::expected<std::optional<std::string>, std::string> {
                             auto recorded = record_result(tx, key, call_id, outcome);
                             if (!recorded) return std::unexpected(std::move(recorded.error()));
                             // The reference `journal_trace_reference` reads once the outcome is stored.
                             if (!*recorded) return std::optional<std::string>();
                             if (auto rode = db::run_riding_write(tx, rider); !rode)
                               return std::unexpected(std::move(rode.error()));
                             return std::optional<std::string>(journal_trace_reference_text(key, call_id));
                           });
}

std::expected<std::optional<std::string>, std::string> journal_trace_reference(
    const JournalRun& run, const std::optional<std::string>& call_id) {
  // A missing id is no error here, unlike at the start of a call: nothing is about to run, and
  // there is no outcome to refer to.
  if (!run.db || !call_id) return std::optional<std::string>();
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::trace_reference, key,
                           [key, id = *call_id](db::Transaction& tx) { return trace_reference(tx, key, id); });
}

}  // namespace morvane::journal
