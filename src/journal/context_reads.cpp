/*
 * Answers what a session's journal holds for building a model request: known source ids, the
 * working task, replayable events, the stored prefix and the range a worker may see. The functions
 * that take a handle run their reads inside journal_operation, and two of the reads also have a
 * form for a caller's own transaction. The task lookup keeps its last answer per database and
 * session and afterwards reads only newer rows, once it has checked that the kept answer still
 * holds.
 */
#include "journal/context_reads.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "journal/codecs.hpp"
#include "journal/detail/session_memo.hpp"
#include "journal/detail/verified_events.hpp"
#include "journal/operations.hpp"
#include "journal/stored_checksum.hpp"
#include "model/codecs/native_media.hpp"

namespace morvane::journal {

// The ids travel as one JSON array that json_each expands, so a single statement with two
// parameters serves a list of whatever length. Ids the session does not hold are simply absent
// from the set.
std::expected<std::unordered_set<std::string>, std::string> journal_known_sources(
    db::Transaction& tx, std::string_view session, const std::vector<std::string>& source_ids) {
  if (source_ids.empty()) return std::unordered_set<std::string>{};
  auto rows = tx.query_rows(
      "SELECT source_id FROM agent_events WHERE session_id=?1 AND source_id IN (SELECT value FROM json_each(?2))",
      [](const db::Statement& r) { return r.column_text(0); }, session, nlohmann::json(source_ids).dump());
  if (!rows) return std::unexpected(std::move(rows.error()));
  return std::unordered_set<std::string>(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

std::expected<std::unordered_set<std::string>, std::string> journal_known_sources(
    const db::DbHandle& handle, std::string session, std::vector<std::string> source_ids) {
  // Tested here as well as in the overload below the operation, so that an empty list does not
  // start an operation at all.
  if (source_ids.empty()) return std::unordered_set<std::string>{};
  const std::string key = session;
  return journal_operation(handle, op::source, std::move(session),
                           [key, ids = std::move(source_ids)](db::Transaction& tx) {
                             return journal_known_sources(tx, key, ids);
                           });
}

namespace {

using Task = std::optional<records::ActiveTask>;

// The answer for the session's rows through `through_seq`. Rows never
// change, a call's result only ever moves to a newer row and a call's tool is
// fixed before its result: so no older row starts to count, and only the
// outcome the answer came from can stop counting (a replaced result), which
// is checked before the answer is used.
struct KeptTask {
  // The scan goes on after this sequence; 0 means no row has been covered yet.
  std::int64_t through_seq = 0;
  // Empty is an answer too: the covered rows leave no working task.
  Task task;
  // Set only when the task came from a tool outcome. An answer from a turn end or an environment
  // note needs no later check.
  std::optional<std::int64_t> outcome_seq;
};

// Shared by journal_task and journal_latest_task, so an answer found through one serves the other
// for the same database and session.
SessionMemo<KeptTask> kept_tasks;

// The tool condition has to stay the same as in newest_task_after. If the two differed, an outcome
// accepted by the scan could be rejected here, and each later read would start again from the
// first row.
std::expected<bool, std::string> outcome_still_counts(db::Transaction& tx, std::string_view session,
                                                      std::int64_t seq) {
  return tx.query_one("SELECT EXISTS(SELECT 1 FROM agent_calls WHERE session_id=?1 AND result_seq=?2 AND "
                      "COALESCE(execution_tool_id,name) IN ('internal.update_task','internal.enter_plan_mode'))",
                      [](const db::Statement& r) { return r.column_int64(0) != 0; }, session, seq);
}

// The newest task-bearing row after `after_seq`, newest first; none when no
// row after it decides.
std::expected<std::optional<KeptTask>, std::string> newest_task_after(db::Transaction& tx, std::string_view session,
                                                                      std::int64_t after_seq) {
  auto statement = tx.bound(
      // Each outcome finds its call through the result index, so only the
      // rows since the last turn end are read, however many calls came before;
      // of the environment notes only those that can hold a task are read.
      "SELECT e.kind,e.payload,e.payload_hash,e.seq FROM agent_events e WHERE e.session_id=?1 AND e.seq>?2 AND "
      "(e.kind='turn_end' OR (e.kind='environment' AND instr(e.payload,'activeTask')>0) OR (e.kind='tool_outcome' AND "
      "EXISTS(SELECT 1 FROM agent_calls c WHERE c.session_id=?1 AND c.result_seq=e.seq AND "
      "COALESCE(c.execution_tool_id,c.name) IN ('internal.update_task','internal.enter_plan_mode')))) ORDER BY e.seq DESC",
      session, after_seq);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Newest first; older rows are neither read nor checked once a task or a turn end is found.
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    if (!*row) return std::nullopt;
    const std::string kind = statement->column_text(0);
    const std::string payload = statement->column_text(1);
    const std::int64_t seq = statement->column_int64(3);
    // The checksum is verified before the kind is looked at, so a damaged turn end fails the read
    // instead of quietly clearing the task.
    const StoredAt at{session, "agent_events", seq, "payload"};
    if (auto sound = journal_check_stored(at, payload, statement->column_text(2), task_checksum_error); !sound) {
      return std::unexpected(std::move(sound.error()));
    }
    // A turn end settles the search with an empty task: a task set at sequence 10 is not found
    // once a turn end stands at 12.
    if (kind == "turn_end") return KeptTask{seq, Task(), std::nullopt};
    nlohmann::json value;
    if (kind == "environment") {
      auto content = journal_decode_payload<model::Content>(payload);
      if (!content) return std::unexpected(std::move(content.error()));
      // Parsed without exceptions. Text that is not JSON becomes null and is passed over by the
      // object test below, since the SQL filter only shows that the word occurs somewhere in the
      // payload.
      value = nlohmann::json::parse(model::model_tool_result_value(*content), nullptr, false);
      if (value.is_discarded()) value = nullptr;
    } else {
      auto outcome = journal_decode_payload<nlohmann::json>(payload);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      const auto ok = outcome->find("ok");
      // A failed or malformed outcome does not decide anything; the search moves on to the next
      // older row.
      if (!outcome->is_object() || ok == outcome->end() || !ok->is_boolean() || !ok->get<bool>()) continue;
      value = outcome->value("output", nlohmann::json());
    }
    if (!value.is_object()) continue;
    const auto task = value.find("activeTask");
    // A null activeTask does not clear the task. It counts as no statement, and an older row may
    // still supply one.
    if (task == value.end() || task->is_null()) continue;
    // A task that is present but cannot be decoded fails the read; falling back to an older row
    // would present an outdated task as current.
    auto decoded = records::active_task_from_value(*task);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return KeptTask{seq, Task(std::move(*decoded)), kind == "tool_outcome" ? std::optional(seq) : std::nullopt};
  }
}

std::expected<Task, std::string> latest_task(db::Transaction& tx, const std::weak_ptr<db::DatabaseKernel>& database,
                                             std::string_view session) {
  // Read in the same transaction as the rows, so this is the last sequence the scan below can have
  // covered.
  auto last = tx.query_optional(
      "SELECT next_seq-1 FROM agent_sessions WHERE id=?1", [](const db::Statement& row) { return row.column_int64(0); },
      session);
  if (!last) return std::unexpected(std::move(last.error()));
  // No session yet, so no rows.
  if (!*last) return Task();
  std::optional<KeptTask> kept = kept_tasks.find(database, session);
  // A session that lost rows is not the one that was read.
  if (kept && kept->through_seq > **last) kept.reset();
  // When the outcome no longer counts, the whole kept answer is dropped and the scan starts from
  // 0, because the right answer may lie in a row older than the one it came from.
  if (kept && kept->outcome_seq) {
    auto counts = outcome_still_counts(tx, session, *kept->outcome_seq);
    if (!counts) return std::unexpected(std::move(counts.error()));
    if (!*counts) kept.reset();
  }
  // With a kept answer through 40 and a last sequence of 45, only rows 41 to 45 are looked at.
  auto newer = newest_task_after(tx, session, kept ? kept->through_seq : 0);
  if (!newer) return std::unexpected(std::move(newer.error()));
  // A newer deciding row wins, then the kept answer, then an empty task, which is kept as well so
  // that the next read need not repeat the scan.
  KeptTask answer = *newer ? std::move(**newer) : kept ? std::move(*kept) : KeptTask{};
  // Advanced to the session's end and not left at the deciding row: if row 43 decided and the last
  // is 45, rows 44 and 45 were already found not to matter.
  answer.through_seq = **last;
  // Copied out before the answer is moved into the memo.
  Task task = answer.task;
  kept_tasks.keep(database, session, std::move(answer));
  return task;
}

}  // namespace

std::expected<std::optional<records::ActiveTask>, std::string> journal_latest_task(
    db::Transaction& tx, std::string_view session, const std::weak_ptr<db::DatabaseKernel>& kept) {
  return latest_task(tx, kept, session);
}

std::expected<std::optional<records::ActiveTask>, std::string> journal_task(const db::DbHandle& handle,
                                                                            std::string session) {
  const std::string key = session;
  std::weak_ptr<db::DatabaseKernel> database;
  // Without a kernel the weak pointer stays empty and the read still goes ahead; this is not
  // reported as an error.
  if (auto kernel = db::kernel_handle(handle)) database = *kernel;
  return journal_operation(handle, op::task, std::move(session),
                           [key, database](db::Transaction& tx) { return latest_task(tx, database, key); });
}

std::expected<PreparedEvents, std::string> journal_prepared_events(const db::DbHandle& handle, std::string session,
                                                                   std::int64_t from_seq, bool after_configuration) {
  const std::string key = session;
  std::weak_ptr<db::DatabaseKernel> database;
  if (auto kernel = db::kernel_handle(handle)) database = *kernel;
  // after_configuration changes only the name the operation runs under; the rows are read the same
  // way.
  return journal_operation(
      handle, after_configuration ? op::configuration_events : op::prepared_events, std::move(session),
      [key, from_seq, database](db::Transaction& tx) -> std::expected<PreparedEvents, std::string> {
        auto read = read_verified_events(tx, database, key, from_seq);
        if (!read) return std::unexpected(std::move(read.error()));
        // The span points into the vector that kept owns. Moving the shared pointer leaves that
        // vector in place, so the span stays valid as long as the result holds kept.
        return PreparedEvents{std::move(read->kept), read->events, read->through_seq, read->media_count};
      });
}

std::expected<std::optional<model::ModelTurnRequest>, std::string> journal_prefix(const JournalRun& run) {
  using Prefix = std::optional<model::ModelTurnRequest>;
  // A run without a database gives none, the same answer as a session that does not exist.
  if (!run.db) return Prefix();
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::prefix, key, [key](db::Transaction& tx) -> std::expected<Prefix, std::string> {
    auto loaded = journal_load_session(tx, key);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (!*loaded) return Prefix();
    return Prefix(std::move((*loaded)->prefix));
  });
}

std::expected<std::optional<JournalSession>, std::string> journal_instructions(const db::DbHandle& handle,
                                                                               std::string session) {
  const std::string key = session;
  return journal_operation(handle, op::instructions, std::move(session),
                           [key](db::Transaction& tx) { return journal_load_session(tx, key); });
}

std::expected<std::optional<WorkerHistoryScope>, std::string> journal_worker_scope(const db::DbHandle& handle,
                                                                                   std::string session,
                                                                                   std::int64_t turns, bool all) {
  using Scope = std::optional<WorkerHistoryScope>;
  const std::string key = session;
  return journal_operation(
      handle, op::worker_scope, std::move(session),
      [key, turns, all](db::Transaction& tx) -> std::expected<Scope, std::string> {
        auto exists = journal_session_exists(tx, key);
        if (!exists) return std::unexpected(std::move(exists.error()));
        if (!*exists) return Scope();
        auto through = journal_last_seq(tx, key);
        if (!through) return std::unexpected(std::move(through.error()));
        // Stays 1, the whole history, when all is set or when the session has fewer user events
        // than the turns asked for.
        std::int64_t from = 1;
        if (!all) {
          // With user events at 5, 12 and 20, turns 2 gives offset 1 and so starts at 12, while
          // turns 5 finds no row. Zero or a negative count is treated as one turn.
          auto seq = tx.query_optional(
              "SELECT seq FROM agent_events WHERE session_id=?1 AND kind='user' ORDER BY seq DESC LIMIT 1 OFFSET ?2",
              [](const db::Statement& r) { return r.column_int64(0); }, key, turns > 0 ? turns - 1 : 0);
          if (!seq) return std::unexpected(std::move(seq.error()));
          if (*seq) from = **seq;
        }
        return Scope(WorkerHistoryScope{key, from, *through});
      });
}

}  // namespace morvane::journal
