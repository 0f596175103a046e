/*
 * Marks turns as ended, records failures for the model, and judges whether a run's tool cycles
 * still bring anything new. The judgement keeps its state in the journal, not in memory: it reads
 * the newest progress event, goes through the outcomes stored after the last one judged, and
 * appends the updated state as a new progress event for the next call to read. A count of cycles
 * without new evidence brings feedback at 2 and 4 and stops the run at `stagnation_limit`. The
 * functions that take a run write nothing when it has no database.
 */
#include "journal/turn_end.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "journal/call_cancellation.hpp"
#include "journal/codecs.hpp"
#include "journal/operations.hpp"
#include "journal/result_presentation.hpp"
#include "journal/session_events.hpp"
#include "utils/ids.hpp"

namespace morvane::journal {
namespace {

using Done = std::expected<void, std::string>;

// Has to stay above 4, the count that brings the second feedback; at 4 that feedback and the stop
// would come together.
constexpr std::uint64_t stagnation_limit = 5;
// Outcomes of these tools do not count as new evidence, even when they are fresh or change
// something, so a cycle made of them alone is a stagnant one.
constexpr std::array<std::string_view, 3> neutral_tools{"internal.update_task", "internal.enter_plan_mode",
                                                        "internal.update_todo_list"};

// An aggregate gives one row even when nothing matches, and COALESCE turns its null into 0 for a
// session without a user event.
std::expected<std::int64_t, std::string> journal_row_last_user_seq(db::Transaction& tx, std::string_view session) {
  return tx.query_one("SELECT COALESCE(max(seq),0) FROM agent_events WHERE session_id=?1 AND kind='user'",
                      [](const db::Statement& r) { return r.column_int64(0); }, session);
}

// Judgements pile up as separate events and the newest one counts. Having none yet is an empty
// success; one that cannot be parsed is an error, not a fresh start.
std::expected<std::optional<records::Progress>, std::string> journal_row_last_progress(db::Transaction& tx,
                                                                                      std::string_view session) {
  auto payload = tx.query_optional(
      "SELECT payload FROM agent_events WHERE session_id=?1 AND kind='progress' ORDER BY seq DESC LIMIT 1",
      [](const db::Statement& r) { return r.column_text(0); }, session);
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::nullopt;
  auto progress = records::parse_progress_payload(**payload);
  if (!progress) return std::unexpected(std::move(progress.error()));
  return std::move(*progress);
}

struct Outcome {
  std::int64_t seq = 0;
  // The planned tool's id, or the call's name when no plan was written.
  std::string tool_id;
  std::string payload;
};

// Leaves out calls whose parent is another call. The bound is strict because the outcome at
// `through` is already judged, and the order by seq matters because the caller takes the last
// row's seq as its new `through`.
std::expected<std::vector<Outcome>, std::string> journal_row_outcome_since(db::Transaction& tx,
                                                                           std::string_view session,
                                                                           std::int64_t through) {
  // CROSS JOIN keeps the calls outside: led by the events, each would scan every call of the session.
  return tx.query_rows(
      "SELECT e.seq,COALESCE(c.execution_tool_id,c.name),e.payload FROM agent_calls c\n"
      "         CROSS JOIN agent_events e ON e.session_id=c.session_id AND e.seq=c.result_seq\n"
      "         WHERE c.session_id=?1 AND e.seq>?2 AND c.call_id=c.parent_id ORDER BY e.seq",
      [](const db::Statement& r) { return Outcome{r.column_int64(0), r.column_text(1), r.column_text(2)}; }, session,
      through);
}

// "readIdentity" goes before "output": two reads with the same identity count as the same evidence
// even if their output text differs.
nlohmann::json identity_value(const nlohmann::json& outcome) {
  if (!outcome.is_object()) return nullptr;
  if (const auto read = outcome.find("readIdentity"); read != outcome.end()) return *read;
  if (const auto output = outcome.find("output"); output != outcome.end()) return *output;
  return nullptr;
}

}  // namespace

std::expected<bool, std::string> journal_progress_budget(db::Transaction& tx, std::string_view session,
                                                         const ToolEffects& effects) {
  auto task = journal_row_last_user_seq(tx, session);
  if (!task) return std::unexpected(std::move(task.error()));
  auto stored = journal_row_last_progress(tx, session);
  if (!stored) return std::unexpected(std::move(stored.error()));
  records::Progress state = records::progress_for_task(*stored, *task);
  auto outcomes = journal_row_outcome_since(tx, session, state.through);
  if (!outcomes) return std::unexpected(std::move(outcomes.error()));
  // Without new outcomes the stored count decides and no event is appended, so asking twice does
  // not count one cycle twice.
  if (outcomes->empty()) return state.stagnant >= stagnation_limit;

  bool new_evidence = false;
  for (const Outcome& outcome : *outcomes) {
    auto payload = journal_decode_payload<nlohmann::json>(outcome.payload);
    if (!payload) return std::unexpected(std::move(payload.error()));
    const bool ok = !journal_outcome_failed(*payload);
    // Hashes tool, success and value together: output "x" of tool "t" gives ["t",true,"x"] on
    // success and ["t",false,"x"] on failure, which are two different pieces of evidence.
    const std::string identity =
        journal_event_hash(journal_json_text(nlohmann::json::array({outcome.tool_id, ok, identity_value(*payload)})));
    // A tool missing from `effects` counts as changing nothing, and so does a failed write, though
    // either can still bring fresh evidence.
    const auto effect = effects.find(outcome.tool_id);
    const bool changes_things =
        ok && effect != effects.end() && (effect->second == "write" || effect->second == "destructive");
    // Called outside the condition below, where short-circuiting would skip it for neutral tools,
    // so the state is given each outcome's identity.
    const bool fresh = records::note_progress_evidence(state, identity);
    const bool neutral = std::ranges::find(neutral_tools, outcome.tool_id) != neutral_tools.end();
    if (!neutral && (changes_things || fresh)) new_evidence = true;
    state.through = outcome.seq;
  }
  // Counts cycles, not outcomes: ten repeated outcomes judged together add 1, and a single new one
  // among them sets the count back to 0.
  state.stagnant = new_evidence ? 0 : state.stagnant + 1;
  auto appended =
      journal_append_event(tx, session, new_prefixed_id("progress"), "progress", records::serialize_progress(state));
  if (!appended) return std::unexpected(std::move(appended.error()));
  // Tested with equality, and the count rises by one for each appended judgement, so a streak gets
  // each message once.
  if (state.stagnant == 2 || state.stagnant == 4) {
    const nlohmann::json feedback{{"type", "progress_feedback"},
                                  {"message", state.stagnant == 2 ? progress_feedback_first : progress_feedback_second}};
    if (auto done = journal_append_environment(tx, session, "progress-feedback", feedback); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return state.stagnant >= stagnation_limit;
}

namespace {

// Shared by both public forms below, so the event is named after the run in the same way whichever
// transaction writes it.
Done append_turn_end(db::Transaction& tx, const std::string& key, const std::string& run_id) {
  auto exists = journal_session_exists(tx, key);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto appended = journal_append_event(tx, key, "turn-end:" + run_id, "turn_end",
                                       journal_json_text(nlohmann::json{{"runId", run_id}}));
  if (!appended) return std::unexpected(std::move(appended.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> journal_turn_end(const JournalRun& run) {
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::turn_end, key, [key, run_id = run.run_id](db::Transaction& tx) -> Done {
    return append_turn_end(tx, key, run_id);
  });
}

std::expected<void, std::string> journal_turn_end_in(db::Transaction& tx, const JournalRun& run) {
  // The handle tells whether this run journals at all; the write itself goes through the caller's
  // `tx`.
  if (!run.db) return {};
  return append_turn_end(tx, journal_session_key(run), run.run_id);
}

std::expected<void, std::string> journal_feedback(const JournalRun& run, std::string stage, std::string error) {
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  return journal_operation(*run.db, op::feedback, key,
                           [key, stage = std::move(stage), error = std::move(error)](db::Transaction& tx) -> Done {
                             auto exists = journal_session_exists(tx, key);
                             if (!exists) return std::unexpected(std::move(exists.error()));
                             if (!*exists) return {};
                             // The calls are closed before the feedback is appended, and if that
                             // fails no feedback is written. The same error text goes to both.
                             if (auto done = journal_cancel_unstarted_calls(tx, key, error); !done) return done;
                             const nlohmann::json feedback{
                                 {"type", "orchestrator_feedback"}, {"stage", stage}, {"error", error}};
                             auto appended = journal_append_environment(tx, key, "feedback", feedback);
                             if (!appended) return std::unexpected(std::move(appended.error()));
                             return {};
                           });
}

std::expected<void, std::string> journal_progress(const JournalRun& run) {
  if (!run.db) return {};
  const std::string key = journal_session_key(run);
  // The effects are worked out before the job starts and captured by value.
  auto exceeded = journal_operation(*run.db, op::progress, key, [key, effects = journal_tool_effects(run)](db::Transaction& tx) {
    return journal_progress_budget(tx, key, effects);
  });
  if (!exceeded) return std::unexpected(std::move(exceeded.error()));
  // The verdict leaves the job as a value and becomes an error here. Failing inside the job would
  // make the operation itself fail, along with the progress event it had just appended.
  if (*exceeded) return std::unexpected(std::string(progress_exceeded_error));
  return {};
}

}  // namespace morvane::journal
