/*
 * Reads process runs from the database in two shapes, a flat list and one thread's runs gathered
 * under their processes. Each operation runs a single joined query inside db_read and builds its
 * records by column position. The thread list then hands its sorted rows to group_thread_runs,
 * while a failed read comes back as the error string.
 */
#include "process/process_run_lists.hpp"

#include <fmt/format.h>

#include "db/db_facade.hpp"
#include "process/run_reads.hpp"

namespace morvane::process {

// The inner join supplies the title, so a run whose process_id matches no process row is left out.
// There is no limit, so the result grows with the table.
std::expected<std::vector<records::ProcessRunSummaryRecord>, std::string> list_process_runs_op(const db::DbHandle& db) {
  return db::db_read(db, kOpProcessRunList, "all", [](db::Transaction& tx) {
    return tx.query_rows(
        "SELECT r.id, COALESCE(r.workspace_thread_id, ''), r.process_id, p.title, r.process_version, r.status, "
        "r.summary, r.started_at, r.updated_at, r.finished_at FROM process_runs r JOIN processes p ON p.id = "
        "r.process_id ORDER BY r.updated_at DESC, r.started_at DESC",
        [](const db::Statement& row) {
          // Indexes follow the SELECT order: a column inserted before r.status would make index 5
          // read that column as the status. COALESCE turns a missing thread into an empty string,
          // which is why index 1 is read as plain text.
          return records::ProcessRunSummaryRecord{.run_id = row.column_text(0),
                                                  .workspace_thread_id = row.column_text(1),
                                                  .process_id = row.column_text(2),
                                                  .process_title = row.column_text(3),
                                                  .process_version = row.column_text(4),
                                                  .status = row.column_text(5),
                                                  .summary = row.column_text(6),
                                                  .started_at = row.column_text(7),
                                                  .updated_at = row.column_text(8),
                                                  .finished_at = row.column_optional_text(9)};
        });
  });
}

std::expected<std::vector<records::ProcessThreadRunGroup>, std::string> list_process_runs_for_thread_op(
    const db::DbHandle& db, const std::string& workspace_thread_id) {
  auto runs = db::db_read(db, kOpProcessRunListForThread, workspace_thread_id, [workspace_thread_id](db::Transaction& tx) {
    // Only the version expression is spliced in as SQL; the thread id is bound to ?1. That
    // expression must yield exactly one column, index 5 below, or the status and everything after
    // it shift.
    return tx.query_rows(
        fmt::format("SELECT r.id, COALESCE(r.workspace_thread_id, ''), r.process_id, p.title, r.process_version, "
                    "{}, r.status, r.summary, r.next_node_id, r.started_at, r.updated_at, r.finished_at "
                    "FROM process_runs r JOIN processes p ON p.id = r.process_id WHERE r.workspace_thread_id = ?1 "
                    "ORDER BY LOWER(p.title) ASC, r.started_at DESC",
                    kLatestKnownVersionSql),
        [](const db::Statement& row) {
          return records::ProcessRunRecord{.id = row.column_text(0),
                                           .workspace_thread_id = row.column_text(1),
                                           .process_id = row.column_text(2),
                                           .process_title = row.column_text(3),
                                           .process_version = row.column_text(4),
                                           .latest_known_version = row.column_optional_text(5),
                                           .status = row.column_text(6),
                                           .summary = row.column_text(7),
                                           .next_node_id = row.column_optional_text(8),
                                           .started_at = row.column_text(9),
                                           .updated_at = row.column_text(10),
                                           .finished_at = row.column_optional_text(11)};
        },
        workspace_thread_id);
  });
  if (!runs) return std::unexpected(std::move(runs.error()));
  // Rows arrive by lowercased title, then newest start. Two processes titled "Invoice" and
  // "invoice" compare equal, so their runs can interleave here.
  return records::group_thread_runs(std::move(*runs));
}

}  // namespace morvane::process
