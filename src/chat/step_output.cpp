/*
 * Runs two reads, each in its own db_read under an operation name and the id asked for: a page of
 * a run's steps through page_run_steps, and a window of one step's output through the journal.
 */
#include "chat/step_output.hpp"

#include "chat/step_rows.hpp"
#include "db/db_facade.hpp"

namespace morvane::chat {

std::expected<StepPage, std::string> load_run_trace(const db::DbHandle& db, const std::string& run_id,
                                                    std::optional<StepCursor> before, std::uint32_t limit) {
  // The lambda holds copies, so it does not depend on the caller's arguments.
  return db::db_read(db, kOpGetRunTrace, run_id, [run_id, before = std::move(before), limit](db::Transaction& tx) {
    return page_run_steps(tx, run_id, before, limit);
  });
}

std::expected<StepOutputChunk, std::string> load_step_output(const db::DbHandle& db, const std::string& step_id,
                                                             std::uint64_t offset) {
  return db::db_read(db, kOpGetStepOutput, step_id, [step_id, offset](db::Transaction& tx) {
    return journal::journal_stored_tool_result(tx, step_id, offset);
  });
}

}  // namespace morvane::chat
