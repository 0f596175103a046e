#pragma once

// The one insert of a `process_node_runs` row, shared by the node kinds;
// superseding marks are never written at insert.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace morvane::db {
class Transaction;
}

namespace morvane::process {

struct NewNodeRun {
  std::string run_id;
  std::string node_id;
  std::string node_label;
  std::int64_t attempt = 1;
  std::string status;
  std::optional<std::string> raw_response;
  std::optional<std::string> input_json;
  std::optional<std::string> output_json;
  std::optional<std::string> branch_edge_id;
  std::optional<std::string> note;
  std::string started_at;
  std::optional<std::string> finished_at;
};

// The new row's id (prefix "pnr").
std::expected<std::string, std::string> insert_node_run(db::Transaction& tx, const NewNodeRun& row);

}  // namespace morvane::process
