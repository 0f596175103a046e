/*
 * Decides whether a process board may be stored or published, and answers the small graph
 * questions those decisions need. Checks return the first failure as text, or nothing when the
 * board passes. The whole-board check runs the capability rules first, then the terminals and
 * edges, then the nodes kind by kind, and the cycle rule last; later steps rely on what earlier
 * ones have established. One function decides which fields a node offers, so references to Start,
 * process, sub-process and decision nodes are judged alike.
 */
#include "process/board_checks.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::process {
namespace {

using records::FlowNodeRecord;
using records::IoFieldRecord;
using records::ProcessBoardSnapshot;
using records::ProcessInputRefRecord;

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

IoFieldRecord fixed_field(std::string id, std::string name, std::string data_type, std::string description = {}) {
  return IoFieldRecord{.id = std::move(id),
                       .name = std::move(name),
                       .data_type = std::move(data_type),
                       .is_array = false,
                       .required = true,
                       .description = std::move(description),
                       .children = {}};
}

// Returns a pointer into the board's own list, valid only while that list is unchanged, or null
// when no node has the id.
const FlowNodeRecord* first_node(const ProcessBoardSnapshot& board, std::string_view id) {
  for (const auto& node : board.nodes)
    if (node.id == id) return &node;
  return nullptr;
}

// The messages of the three input checks, for process or decision inputs.
struct InputMessages {
  // These are runtime format strings, each given the input's id as its one argument. A text that
  // asks for a second argument would throw when the message is built.
  const char* unknown_node;
  const char* without_outputs;
  const char* unknown_output;
};

// Follows each reference in two steps, from source_node_id to a node and from source_output_id to
// one of its fields. Fields are matched by id and not by name, so renaming an output does not
// break the inputs that use it.
std::optional<std::string> check_inputs(const ProcessBoardSnapshot& board,
                                        const std::vector<ProcessInputRefRecord>& inputs, const InputMessages& text) {
  for (const auto& input : inputs) {
    const FlowNodeRecord* source = first_node(board, input.source_node_id);
    if (!source) return fmt::format(fmt::runtime(text.unknown_node), input.id);
    const auto fields = node_io_fields(*source);
    if (fields.empty()) return fmt::format(fmt::runtime(text.without_outputs), input.id);
    bool found = false;
    for (const auto& field : fields) found = found || field.id == input.source_output_id;
    if (!found) return fmt::format(fmt::runtime(text.unknown_output), input.id);
  }
  return std::nullopt;
}

// Blank names and names equal after normalization.
std::optional<std::string> check_field_names(const std::vector<IoFieldRecord>& fields, const std::string& duplicate) {
  std::set<std::string> seen;
  for (const auto& field : fields) {
    if (is_blank(field.name)) return fmt::format(fmt::runtime(kBlankFieldName), field.id);
    // The set holds normalized names, so "Total  Cost" and " total cost" both become "total cost"
    // and the second insert fails. The caller's message is returned as it stands, already
    // formatted.
    if (!seen.insert(normalize_field_name(field.name)).second) return duplicate;
  }
  return std::nullopt;
}

// The mode is trimmed and lowered first, so " Whitelist " is accepted. An empty blacklist passes
// because it excludes nothing, while a whitelist needs at least one item that is not blank.
std::optional<std::string> check_filter(const FlowNodeRecord& node, const records::AgentConfigRecord& filter,
                                        std::string_view kind) {
  const std::string mode = ascii_lower(trim_unicode_whitespace(filter.mode));
  if (mode == "blacklist") return std::nullopt;
  if (mode == "whitelist") {
    for (const auto& item : filter.items)
      if (!is_blank(item)) return std::nullopt;
    return fmt::format(fmt::runtime(kEmptyWhitelist), node.label, kind);
  }
  return fmt::format(fmt::runtime(kBadFilterMode), node.label, kind, mode);
}

}  // namespace

std::string normalize_field_name(std::string_view name) {
  return unicode_lower(compact_text(name, std::string::npos));
}

// The order of the tests matters. The Start id wins over everything else, and process settings win
// over the type, so a node that carries them reports their outputs whatever its type says. A node
// that matches no case offers no fields.
std::vector<IoFieldRecord> node_io_fields(const FlowNodeRecord& node) {
  if (node.id == records::kStartNodeId) return node.start_settings ? node.start_settings->inputs : std::vector<IoFieldRecord>{};
  if (node.process_settings) return node.process_settings->outputs;
  if (node.type == "sub_process")
    return {fixed_field("processId", "processId", "text"), fixed_field("processRunId", "processRunId", "text"),
            fixed_field("dispatched", "dispatched", "boolean")};
  // The id differs from the shown name: an input must refer to "__decision_reason__", since
  // "reason" would not match in check_inputs.
  if (node.type == "decision")
    return {fixed_field("__decision_reason__", "reason", "text", "Why this decision branch was selected.")};
  return {};
}

std::optional<std::string> validate_node_capability_settings(const ProcessBoardSnapshot& board) {
  std::size_t total = 0;
  for (const auto& node : board.nodes) {
    // File access is checked on any node that has process settings, whatever its type; the filters
    // below apply to process nodes only.
    if (!node.process_settings || !node.process_settings->file_access) continue;
    if (auto failure = file_access::normalize_process_file_access(*node.process_settings->file_access)) return failure;
    total += node.process_settings->file_access->entries.size();
  }
  // The limit applies to the sum over the board and is inclusive: lists of 300 and 212 entries
  // pass, and one more entry fails. A bad list is reported before the total is looked at.
  if (total > kMaxBoardFileAccessEntries) return std::string(kTooManyFileAccessEntries);
  for (const auto& node : board.nodes) {
    if (node.type != "process") continue;
    if (!node.process_settings) return fmt::format(fmt::runtime(kProcessNodeMissingSettings), node.label);
    const auto& settings = *node.process_settings;
    if (auto failure = check_filter(node, settings.mcp_config, "MCP/internal")) return failure;
    if (auto failure = check_filter(node, settings.a2a_config, "A2A")) return failure;
    if (auto failure = check_filter(node, settings.skill_config, "skill")) return failure;
  }
  return std::nullopt;
}

// A node without outgoing edges gives an empty list and no error; validate_process_board turns
// that into a failure itself.
std::expected<std::vector<records::ManualGateBranchRecord>, std::string> check_decision_branch_anchors(
    const ProcessBoardSnapshot& board, std::string_view node_id) {
  std::vector<records::ManualGateBranchRecord> branches;
  std::set<std::string> anchors;
  for (const auto& edge : board.edges) {
    if (edge.from != node_id) continue;
    // Two edges from the same anchor fail even when they lead to the same target.
    if (!anchors.insert(edge.from_anchor).second) return std::unexpected(std::string(kDistinctAnchors));
    // A missing or blank label falls back to the anchor's name, so a branch can still be told
    // apart.
    const bool labelled = edge.label && !is_blank(*edge.label);
    branches.push_back({.edge_id = edge.id, .label = labelled ? *edge.label : edge.from_anchor, .target_node_id = edge.to});
  }
  return branches;
}

// Walks depth first. visited keeps a node from being entered twice, while on_path and path hold
// the nodes still being explored, as a set for quick lookup and as a list for order.
std::optional<std::string> check_decision_controlled_cycles(const ProcessBoardSnapshot& board) {
  std::unordered_map<std::string, std::vector<std::string>> targets;
  for (const auto& edge : board.edges) targets[edge.from].push_back(edge.to);
  std::unordered_map<std::string, const FlowNodeRecord*> nodes;
  for (const auto& node : board.nodes) nodes[node.id] = &node;

  std::unordered_set<std::string> visited;
  std::unordered_set<std::string> on_path;
  std::vector<std::string> path;
  // An id without a node counts as no decision, so this check can also be called on a board whose
  // edges dangle.
  const auto is_decision = [&](const std::string& id) {
    auto it = nodes.find(id);
    return it != nodes.end() && it->second->type == "decision";
  };
  // Recursion depth is bounded by the number of nodes a person draws.
  std::function<bool(const std::string&)> visit = [&](const std::string& id) -> bool {
    visited.insert(id);
    on_path.insert(id);
    path.push_back(id);
    if (auto it = targets.find(id); it != targets.end()) {
      for (const auto& target : it->second) {
        if (!visited.contains(target)) {
          if (!visit(target)) return false;
        } else if (on_path.contains(target)) {
          // An edge back to a node on the path closes a loop made of the path from that node
          // onward. With path A, B, C and an edge from C to B, only B and C are examined, so a
          // decision at A does not count. A node with an edge to itself passes only if it is a
          // decision.
          bool controlled = false;
          for (auto step = std::find(path.begin(), path.end(), target); step != path.end(); ++step)
            controlled = controlled || is_decision(*step);
          if (!controlled) return false;
        }
      }
    }
    // The node leaves the path but stays visited, so a later edge to it from another branch is not
    // taken for a loop.
    on_path.erase(id);
    path.pop_back();
    return true;
  };
  // Starting from each unvisited node also covers parts of the board that Start does not reach.
  for (const auto& node : board.nodes) {
    if (!visited.contains(node.id) && !visit(node.id)) return std::string(kUncontrolledCycle);
  }
  return std::nullopt;
}

std::optional<std::string> validate_process_board(const ProcessBoardSnapshot& board) {
  if (auto failure = validate_node_capability_settings(board)) return failure;
  std::unordered_set<std::string> ids;
  for (const auto& node : board.nodes) ids.insert(node.id);
  // This must come before start is dereferenced below: once the Start id is known to be present,
  // the loop is sure to set the pointer.
  if (!ids.contains(records::kStartNodeId) || !ids.contains(records::kStopNodeId)) return std::string(kMissingTerminals);
  // A run begins at one Start only; a second one would be passed over unseen.
  const FlowNodeRecord* start = nullptr;
  for (const auto& node : board.nodes) {
    if (node.id != records::kStartNodeId) continue;
    if (start) return fmt::format(fmt::runtime(kSeveralStarts), start->label, node.label);
    start = &node;
  }
  if (auto failure = check_field_names(node_io_fields(*start), kDuplicateStartInputs)) return failure;
  for (const auto& edge : board.edges)
    if (!ids.contains(edge.from) || !ids.contains(edge.to)) return std::string(kDanglingEdges);
  // Process nodes are checked before decisions, and decisions before sub-processes, so the failure
  // reported first depends on the kind of node and not just on its place in the board.
  for (const auto& node : board.nodes) {
    if (node.type != "process") continue;
    if (!node.process_settings) return fmt::format(fmt::runtime(kProcessNodeMissingSettings), node.label);
    if (auto failure = check_inputs(board, node.process_settings->inputs,
                                    {"Process input '{}' references unknown node",
                                     "Process input '{}' references a node without outputs",
                                     "Process input '{}' references an unknown output"}))
      return failure;
    if (auto failure = check_field_names(node.process_settings->outputs,
                                         fmt::format(fmt::runtime(kDuplicateOutputs), node.label)))
      return failure;
  }
  for (const auto& node : board.nodes) {
    if (node.type != "decision") continue;
    if (!node.decision_settings) return fmt::format(fmt::runtime(kDecisionMissingSettings), node.label);
    if (auto failure = check_inputs(board, node.decision_settings->inputs,
                                    {"Decision input '{}' references unknown node",
                                     "Decision input '{}' references a node without outputs",
                                     "Decision input '{}' references an unknown output"}))
      return failure;
    auto branches = check_decision_branch_anchors(board, node.id);
    if (!branches) return branches.error();
    if (branches->empty()) return fmt::format(fmt::runtime(kDecisionWithoutBranches), node.label);
  }
  for (const auto& node : board.nodes) {
    if (node.type != "sub_process") continue;
    if (!node.sub_process_settings) return fmt::format(fmt::runtime(kSubProcessMissingSettings), node.label);
    if (is_blank(node.sub_process_settings->process_id))
      return fmt::format(fmt::runtime(kSubProcessWithoutProcess), node.label);
    // A blank payload is allowed; anything else must parse as JSON. The view points into the
    // board's own string.
    const std::string_view payload = trim_unicode_whitespace(node.sub_process_settings->payload_json);
    if (!payload.empty()) {
      if (auto parsed = json::parse_node(payload); !parsed)
        return fmt::format(fmt::runtime(kSubProcessBadPayload), node.label, parsed.error().text());
    }
  }
  return check_decision_controlled_cycles(board);
}

std::string process_preview_text(const ProcessBoardSnapshot& board) {
  std::size_t blocks = 0;
  // A board with two terminals, one process node and two edges gives "1 block - 2 links". Edges
  // count even when there are no blocks, as in "0 blocks - 1 link".
  for (const auto& node : board.nodes) blocks += node.type != "terminal" ? 1 : 0;
  const std::size_t links = board.edges.size();
  if (blocks == 0 && links == 0) return "Empty process board";
  return fmt::format("{} block{} - {} link{}", blocks, blocks == 1 ? "" : "s", links, links == 1 ? "" : "s");
}

}  // namespace morvane::process
