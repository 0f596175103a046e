/*
 * Declares the publish mapping, its result types and the messages it refuses with. The rewritten
 * board and its dependency lists come from the same pass and belong together in the publish
 * request.
 */
#pragma once

// A process board rewritten for the organization: every node's model
// endpoint, whitelisted MCP server and skill named by its enterprise id, and
// the enterprise resources the process depends on.

#include <expected>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "records/process/process_board.hpp"

namespace morvane::enterprise {

// In all these messages the first placeholder takes the node's label, or its id when the label is
// blank.
inline constexpr const char* kNodeNeedsEnterpriseModel =
    "Process node '{}' must select an enterprise-published model endpoint before publishing.";
// The second placeholder takes the trimmed endpoint id.
inline constexpr const char* kNodeLocalModel =
    "Process node '{}' references local model endpoint '{}'. Publish or select an enterprise model endpoint first.";
inline constexpr const char* kNodeEmptyMcpWhitelist =
    "Process node '{}' has an empty MCP/internal whitelist. Select at least one capability or use 'All available'.";
// The second placeholder takes the item as the board had it, before trimming or rewriting.
inline constexpr const char* kNodeLocalMcp =
    "Process node '{}' references MCP capability '{}', which is not enterprise-published. Publish it or remove it "
    "before publishing the process.";
inline constexpr const char* kNodeEmptySkillWhitelist =
    "Process node '{}' has an empty skill whitelist. Select at least one skill or use 'All available'.";
inline constexpr const char* kNodeLocalSkill =
    "Process node '{}' references skill '{}', which is not enterprise-published. Publish it or remove it before "
    "publishing the process.";
inline constexpr const char* kNodeA2aWhitelist =
    "Process node '{}' selects A2A agents, but enterprise A2A packaging is not supported yet. Remove the selections "
    "before publishing the process.";
inline constexpr const char* kNodeEmptyA2aWhitelist =
    "Process node '{}' has an empty A2A whitelist. Select at least one agent or use 'All available'.";

// Bare enterprise ids, without the prefixes the board's items carry. Each list is in order of
// first use and free of duplicates, so two nodes sharing a model add one entry.
struct ProcessPublishDependencies {
  std::vector<std::string> model_endpoint_ids;
  std::vector<std::string> mcp_binary_ids;
  std::vector<std::string> skill_ids;
};

struct ProcessPublishMapping {
  records::ProcessBoardSnapshot snapshot;
  ProcessPublishDependencies dependencies;
};

// Fails on the first node that cannot be mapped, so a user with several such nodes learns of them
// one at a time.
std::expected<ProcessPublishMapping, std::string> map_process_for_publish(
    const db::DbHandle& db, const records::ProcessBoardSnapshot& snapshot);

}  // namespace morvane::enterprise
