/*
 * Reads and changes the rows of execution_runs and execution_pending_approvals, with each function
 * running its statements in a transaction that the caller opened and must finish. Loads turn one
 * row, or a short list, into records and report a missing row apart from an SQL error. Updates
 * repeat the expected status in their WHERE clause and use the number of changed rows to learn
 * whether the run was still open, so no separate read is needed before the write. Functions with
 * several statements stop at the first error and leave undoing the earlier ones to the caller's
 * transaction.
 */
#include "chat/run_rows.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "utils/json/codec.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {
namespace {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::first_row;
using storage_steps::run;

// The column order is a contract with read_run, which reads by position 0 to 7. The text ends in a
// space because callers append their ORDER BY directly.
constexpr const char* kRunColumns =
    "SELECT id, root_message_id, top_agent, status, started_at, finished_at, summary, state_json "
    "FROM execution_runs WHERE conversation_id = ?1 ";

// A nullable text column read where the row holds it, not copied: a run's
// state is often its row's largest part.
std::optional<std::string_view> text_in_place(const db::Statement& row, int column) {
  // Tests for NULL first, so that a missing value stays distinct from an empty text. The returned
  // view is only good while the statement stays on this row, so it has to be parsed before the
  // statement moves on or is destroyed.
  if (row.column_is_null(column)) return std::nullopt;
  return row.column_text_view(column);
}

// Of the state in column 7 only the endpoint snapshot is kept, so a list of runs does not carry
// each run's whole state. finished_at in column 5 is read as optional because a run that has not
// ended has none.
RunRecord read_run(const db::Statement& row) {
  const auto state = text_in_place(row, 7);
  return RunRecord{row.column_text(0),
                   row.column_text(1),
                   row.column_text(2),
                   row.column_text(3),
                   row.column_text(4),
                   row.column_optional_text(5),
                   row.column_text(6),
                   records::stored_state_endpoint_snapshot(state)};
}

// Accepts the statement with its possible error, so that callers pass on the result of `bound`
// unchecked and test for failure once.
std::expected<std::vector<RunRecord>, std::string> read_runs(std::expected<db::Statement, std::string> statement) {
  return collect(std::move(statement), read_run);
}

}  // namespace

std::expected<std::optional<RunRecord>, std::string> latest_execution_run(db::Transaction& tx,
                                                                          std::string_view conversation_id) {
  // Read at every progress report, as the list below: the texts are made once.
  static const std::string kLatestRun = std::string(kRunColumns) + "ORDER BY started_at DESC, id DESC LIMIT 1";
  auto runs = read_runs(bound(tx, kLatestRun, conversation_id));
  if (!runs) return std::unexpected(std::move(runs.error()));
  // No run is a normal outcome and gives an empty optional inside a successful result; callers
  // must test both layers before using the run.
  if (runs->empty()) return std::nullopt;
  return std::move(runs->front());
}

std::expected<std::vector<RunRecord>, std::string> list_conversation_runs(db::Transaction& tx,
                                                                          std::string_view conversation_id) {
  // Ties are broken by rowid here but by id in latest_execution_run. If "run_b" and then "run_a"
  // are inserted with the same started_at, this list begins with "run_a" while
  // latest_execution_run returns "run_b".
  static const std::string kListedRuns =
      fmt::format("{}ORDER BY started_at DESC, rowid DESC LIMIT {}", kRunColumns, kMaxListedRuns);
  return read_runs(bound(tx, kListedRuns, conversation_id));
}

std::expected<bool, std::string> update_run_status(db::Transaction& tx, std::string_view run_id,
                                                   std::string_view status,
                                                   const std::optional<std::string>& finished_at,
                                                   std::string_view summary,
                                                   const std::optional<std::string>& state_json) {
  // COALESCE keeps the stored state when `state_json` is empty, but finished_at has no such
  // protection: passing nullopt sets it to NULL. The status test and the change are one statement,
  // so a run that has already ended is not overwritten.
  auto changed = run(tx,
                     "UPDATE execution_runs SET status = ?1, finished_at = ?2, summary = ?3, "
                     "state_json = COALESCE(?4, state_json) WHERE id = ?5 AND status IN ('running', 'waiting')",
                     status, finished_at, summary, state_json, run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed == 1;
}

std::expected<void, std::string> resolve_waiting_run(db::Transaction& tx, std::string_view conversation_id,
                                                     const records::PendingCapabilityApprovalRecord& approval,
                                                     std::string_view finished_at, std::string_view summary) {
  // Stricter than update_run_status: a run in 'running' does not match either. The run's
  // state_json is left as it is.
  auto changed = run(tx,
                     "UPDATE execution_runs SET status = 'completed', finished_at = ?1, summary = ?2 "
                     "WHERE id = ?3 AND status = 'waiting'",
                     finished_at, summary, approval.run_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Returning before the DELETE keeps the approval when its run has moved on. Resolving the same
  // approval twice ends here the second time, because the first call set the status to
  // 'completed'.
  if (*changed == 0) return std::unexpected(std::string(kRunNoLongerWaiting));
  // Only an SQL error counts as failure; an approval row that is already gone is accepted, since
  // the run's status has decided the matter above.
  if (auto removed = run(tx, "DELETE FROM execution_pending_approvals WHERE id = ?1", approval.id); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  auto touched = run(tx, "UPDATE conversations SET updated_at = ?1 WHERE id = ?2", finished_at, conversation_id);
  if (!touched) return std::unexpected(std::move(touched.error()));
  return {};
}

std::expected<records::RunSessionState, std::string> load_run_session_state(db::Transaction& tx,
                                                                            std::string_view run_id) {
  auto row = first_row(tx, "SELECT state_json FROM execution_runs WHERE id = ?1", run_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // An unknown run id gives an empty state rather than an error, so callers cannot tell a missing
  // run from one without state by this result.
  if (!*row) return records::RunSessionState{};
  return records::load_stored_run_session_state(text_in_place(**row, 0));
}

std::expected<void, std::string> insert_pending_approval(db::Transaction& tx, std::string_view run_id,
                                                         const NewPendingApproval& a, const IdMaker& make_id) {
  // Made once and kept, because the second statement below must find the row that the first one
  // inserts.
  const std::string id = make_id("approval");
  const std::string warnings = json::to_json_text(a.warnings);
  // The step link starts as NULL and is filled by the next statement. Parameter ?12 is used twice,
  // so updated_at begins equal to created_at.
  auto inserted = run(tx,
                      "INSERT INTO execution_pending_approvals (id, run_id, agent_step_id, batch_id, call_id, "
                      "capability_kind, capability_id, capability_name, effect, summary, warnings_json, "
                      "approval_payload_json, created_at, updated_at) VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, ?7, ?8, "
                      "?9, ?10, ?11, ?12, ?12)",
                      id, run_id, a.batch_id, a.call_id, a.capability_kind, a.capability_id, a.capability_name,
                      a.effect, a.summary, warnings, a.approval_payload_json, a.created_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // Picks the open approval step that started last: with two for the same tool, started at 10:00
  // and 10:05, the second is linked. An empty capability name matches a step of any tool. When no
  // step matches, the subquery yields NULL and the approval stays stored without a link, which is
  // not an error.
  auto linked = run(tx,
                    "UPDATE execution_pending_approvals SET agent_step_id = (SELECT id FROM execution_steps "
                    "WHERE run_id = ?1 AND step_type = 'approval' AND status IN ('running', 'waiting') AND "
                    "(tool_name = ?2 OR ?2 = '') ORDER BY started_at DESC, rowid DESC LIMIT 1) WHERE id = ?3",
                    run_id, a.capability_name, id);
  if (!linked) return std::unexpected(std::move(linked.error()));
  return {};
}

// Pending rows are few (one per waiting run) while a conversation's runs grow
// with it: the join starts from the pending rows, so that a read of every
// progress event does not walk all the runs of the conversation.
std::expected<std::optional<records::PendingCapabilityApprovalRecord>, std::string> load_pending_approval(
    db::Transaction& tx, std::string_view conversation_id) {
  // SQLite keeps the written table order for CROSS JOIN; a plain JOIN would let the planner start
  // from the runs instead. The status condition hides approvals whose run is no longer waiting,
  // even if their rows still exist.
  auto row = first_row(
      tx,
      "SELECT pending.id, pending.run_id, pending.agent_step_id, pending.capability_kind, pending.capability_id, "
      "pending.capability_name, pending.effect, pending.summary, pending.warnings_json, pending.created_at, "
      "pending.updated_at, pending.approval_payload_json FROM execution_pending_approvals AS pending "
      "CROSS JOIN execution_runs AS run ON run.id = pending.run_id WHERE run.conversation_id = ?1 AND "
      "run.status = 'waiting' ORDER BY pending.updated_at DESC, pending.rowid DESC LIMIT 1",
      conversation_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // Points into `row`, which must therefore stay alive and unmoved until the record below is
  // built.
  const db::Statement* statement = &**row;
  // Parsed ahead of the record because it can fail, and a failure refuses the whole approval
  // instead of showing it without its warnings. A NULL payload, by contrast, just leaves the
  // details empty.
  auto warnings = records::approval_warnings_from_column(text_in_place(*statement, 8));
  if (!warnings) return std::unexpected(std::move(warnings.error()));
  const auto payload = statement->column_optional_text(11);
  return records::PendingCapabilityApprovalRecord{
      .id = statement->column_text(0),
      .run_id = statement->column_text(1),
      .agent_step_id = statement->column_optional_text(2),
      .capability_kind = statement->column_text(3),
      .capability_id = statement->column_text(4),
      .capability_name = statement->column_text(5),
      .effect = statement->column_text(6),
      .summary = statement->column_text(7),
      .warnings = std::move(*warnings),
      .created_at = statement->column_text(9),
      .updated_at = statement->column_text(10),
      .approval_details = payload ? records::approval_details_from_payload(*payload) : std::nullopt,
  };
}

}  // namespace morvane::chat
