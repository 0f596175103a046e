/*
 * Writes, closes and reads step rows inside the caller's transaction. Writes pass through one
 * helper that keeps only success or error, and reads build their records by column position. A
 * step is inserted, updated by its id, and closed together with the run's other steps if it is
 * still 'running'. The conversation list comes back newest first, while a page of one run is read
 * newest first and returned oldest first with a cursor to older steps.
 */
#include "chat/step_rows.hpp"

#include <algorithm>

#include "db/connection.hpp"
#include "workspace/sql_steps.hpp"

namespace morvane::chat {

// Any SELECT read with this must follow the order of kStepColumns, including the conversation list
// below, which writes the columns out with a table prefix. Only places 6 and 9 to 12 may be NULL.
StepRecord read_step_row(const db::Statement& row) {
  return StepRecord{row.column_text(0),          row.column_text(1),          row.column_text(2),
                    row.column_text(3),          row.column_text(4),          row.column_text(5),
                    row.column_optional_text(6), row.column_text(7),          row.column_text(8),
                    row.column_optional_text(9), row.column_optional_text(10), row.column_optional_text(11),
                    row.column_optional_text(12)};
}

namespace {

using storage_steps::bound;
using storage_steps::collect;
using storage_steps::run;

// Takes the result of bound as it is, failed or not, so callers have a single error to check.
std::expected<std::vector<StepRecord>, std::string> read_steps(std::expected<db::Statement, std::string> statement) {
  return collect(std::move(statement), read_step_row);
}

// Drops the number that run returns: an UPDATE that matches no row is a success like any other.
std::expected<void, std::string> done(std::expected<std::int64_t, std::string> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> insert_execution_step(db::Transaction& tx, std::string_view step_id,
                                                       std::string_view run_id, const StepFields& f) {
  // The parent step is written as NULL, so the 14 columns take 13 bound values; a column added in
  // the middle shifts the numbers after it.
  return done(run(tx,
                  "INSERT INTO execution_steps (id, run_id, parent_step_id, agent_name, step_type, status, title, "
                  "detail, server_name, tool_name, input_json, output_json, started_at, finished_at) VALUES (?1, ?2, "
                  "NULL, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                  step_id, run_id, f.agent_name, f.step_type, f.status, f.title, f.detail, f.server_name, f.tool_name,
                  f.input_json, f.output_json, f.started_at, f.finished_at));
}

// The start time is left out of the SET list: naming it, even unchanged,
// makes SQLite rewrite the run's step index entry, one more page per step.
std::expected<void, std::string> update_execution_step(db::Transaction& tx, std::string_view step_id,
                                                       const StepFields& f) {
  // The first five fields are overwritten each time. The COALESCE fields change only when given:
  // an update that carries just output_json leaves the stored input_json alone, and none of them
  // can be set back to NULL here.
  return done(run(tx,
                  "UPDATE execution_steps SET agent_name = ?1, step_type = ?2, status = ?3, title = ?4, detail = ?5, "
                  "server_name = COALESCE(?6, server_name), tool_name = COALESCE(?7, tool_name), "
                  "input_json = COALESCE(?8, input_json), output_json = COALESCE(?9, output_json), "
                  "finished_at = COALESCE(?10, finished_at) WHERE id = ?11",
                  f.agent_name, f.step_type, f.status, f.title, f.detail, f.server_name, f.tool_name, f.input_json,
                  f.output_json, f.finished_at, step_id));
}

std::expected<void, std::string> finish_running_steps(db::Transaction& tx, std::string_view run_id,
                                                      std::string_view finished_at, std::string_view status,
                                                      std::string_view detail) {
  // A detail "Half done" closed with "Stopped" becomes "Half done", a blank line, "Stopped"; an
  // empty detail or one of spaces becomes "Stopped" alone. Once the status is no longer 'running',
  // a second call skips the step, so the text is not appended twice.
  return done(run(tx,
                  "UPDATE execution_steps SET status = ?1, finished_at = COALESCE(finished_at, ?2), detail = CASE "
                  "WHEN TRIM(COALESCE(detail, '')) = '' THEN ?3 ELSE detail || char(10) || char(10) || ?3 END "
                  "WHERE run_id = ?4 AND status = 'running'",
                  status, finished_at, detail, run_id));
}

// The order is stated twice on purpose: the inner one picks which rows count as newest, the outer
// one sorts the result, since a set tested with IN has no order.
std::expected<std::vector<StepRecord>, std::string> list_conversation_steps(db::Transaction& tx,
                                                                            std::string_view conversation_id) {
  // The newest 250 are chosen from the run index alone; only their rows are
  // read whole, not those of every step the conversation ever had.
  return read_steps(bound(tx,
                          "SELECT s.id, s.run_id, s.agent_name, s.step_type, s.status, s.started_at, s.finished_at, "
                          "s.title, s.detail, s.server_name, s.tool_name, s.input_json, s.output_json "
                          "FROM execution_steps s WHERE s.rowid IN (SELECT newest.rowid FROM execution_steps newest "
                          "JOIN execution_runs r ON r.id = newest.run_id WHERE r.conversation_id = ?1 "
                          "ORDER BY newest.started_at DESC, newest.rowid DESC LIMIT 250) "
                          "ORDER BY s.started_at DESC, s.rowid DESC",
                          conversation_id));
}

std::expected<StepPage, std::string> page_run_steps(db::Transaction& tx, std::string_view run_id,
                                                    const std::optional<StepCursor>& cursor, std::uint32_t limit) {
  // A limit of 0 reads one step and a limit of 1000 reads 250.
  const std::uint32_t size = std::clamp<std::uint32_t>(limit, 1, kMaxStepPage);
  // One row more than the page holds shows whether older steps exist, without a count query.
  const auto fetch = static_cast<std::int64_t>(size) + 1;
  const std::string select = std::string("SELECT ") + kStepColumns + " FROM execution_steps WHERE run_id = ?1";
  // Time and id are compared as a pair, strictly below the cursor. With the cursor at time T and
  // id "c", a step "b" at T belongs to this page and "c" does not, so equal start times neither
  // repeat nor skip a step.
  auto steps = cursor ? read_steps(bound(tx,
                                         select + " AND (started_at < ?2 OR (started_at = ?2 AND id < ?3)) "
                                                  "ORDER BY started_at DESC, id DESC LIMIT ?4",
                                         run_id, cursor->started_at, cursor->id, fetch))
                      : read_steps(bound(tx, select + " ORDER BY started_at DESC, id DESC LIMIT ?2", run_id, fetch));
  if (!steps) return std::unexpected(std::move(steps.error()));
  StepPage page;
  const bool older_exist = steps->size() > size;
  // Rows are still newest first here, so the cut removes the oldest, extra one. It must come
  // before the reversal, which would put the newest step at the end.
  if (older_exist) steps->resize(size);
  std::reverse(steps->begin(), steps->end());
  page.items = std::move(*steps);
  // The front is now the oldest step kept. With steps 1 to 5 and a limit of 2, rows 5, 4, 3 are
  // read, 4 and 5 are returned, and the cursor at 4 makes the next page start at 3.
  if (older_exist) page.next_cursor = StepCursor{page.items.front().started_at, page.items.front().id};
  return page;
}

}  // namespace morvane::chat
