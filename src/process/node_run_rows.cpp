/*
 * Writes one `process_node_runs` row inside the caller's transaction and hands back its generated
 * id, so the row lasts only if that transaction commits.
 */
#include "process/node_run_rows.hpp"

#include "db/connection.hpp"
#include "utils/ids.hpp"

namespace morvane::process {

std::expected<std::string, std::string> insert_node_run(db::Transaction& tx, const NewNodeRun& row) {
  std::string id = new_prefixed_id("pnr");
  // Values bind by position: the two NULL columns take no parameter, so started_at is ?12 although
  // it is the fourteenth column.
  auto inserted = tx.run(
      "INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, raw_response, input_json, "
      "output_json, branch_edge_id, note, invalidated_at, invalidation_reason, started_at, finished_at) VALUES "
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, NULL, ?12, ?13)",
      id, row.run_id, row.node_id, row.node_label, row.attempt, row.status, row.raw_response, row.input_json,
      row.output_json, row.branch_edge_id, row.note, row.started_at, row.finished_at);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return id;
}

}  // namespace morvane::process
