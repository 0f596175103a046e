#pragma once

// Walking a run's board: a node by id, where an edge leads next, and what a
// node reaches.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/process/process_board.hpp"

namespace morvane::process {

std::optional<records::FlowNodeRecord> find_board_node(const records::ProcessBoardSnapshot& board,
                                                       std::string_view node_id);

// The `to` of the node's first outgoing edge in board order.
std::optional<std::string> first_edge_target(const records::ProcessBoardSnapshot& board, std::string_view node_id);

// Every node reachable along the edges, each once, sorted by byte order; the
// node itself only when a cycle leads back to it.
std::vector<std::string> downstream_node_ids(const records::ProcessBoardSnapshot& board, std::string_view node_id);

}  // namespace morvane::process
