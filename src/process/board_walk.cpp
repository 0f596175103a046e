/*
 * Answers lookups on a board by scanning its node and edge lists in order, with no index kept
 * between calls. Nodes and ids are returned as copies, so results outlive the board.
 */
#include "process/board_walk.hpp"

#include <set>

namespace morvane::process {

std::optional<records::FlowNodeRecord> find_board_node(const records::ProcessBoardSnapshot& board,
                                                       std::string_view node_id) {
  for (const auto& node : board.nodes)
    if (node.id == node_id) return node;
  return std::nullopt;
}

std::optional<std::string> first_edge_target(const records::ProcessBoardSnapshot& board, std::string_view node_id) {
  for (const auto& edge : board.edges)
    if (edge.from == node_id) return edge.to;
  return std::nullopt;
}

std::vector<std::string> downstream_node_ids(const records::ProcessBoardSnapshot& board, std::string_view node_id) {
  std::set<std::string> reached;
  std::vector<std::string> pending{std::string(node_id)};
  while (!pending.empty()) {
    // Taken out by value because the loop below pushes to pending, which may move its storage.
    const std::string from = std::move(pending.back());
    pending.pop_back();
    // Only a first insert queues a node, so cycles end.
    for (const auto& edge : board.edges)
      if (edge.from == from && reached.insert(edge.to).second) pending.push_back(edge.to);
  }
  return {reached.begin(), reached.end()};
}

}  // namespace morvane::process
