#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mcp/mcp_server_operations.hpp"
#include "tools/connection_records.hpp"

namespace morvane::mcp {

// What the run's tool catalog reads of a configured server.
inline tools::McpServerRecord mcp_tool_view(const McpServerRecord& server) {
  return tools::McpServerRecord{server.id, server.name, server.enabled};
}

// The servers for a run's catalog, listed as `mcp_list` prepares them.
inline std::expected<std::vector<tools::McpServerRecord>, std::string> mcp_tool_views(const McpRepository& repo) {
  auto servers = mcp_list(repo);
  if (!servers) return std::unexpected(std::move(servers.error()));
  std::vector<tools::McpServerRecord> views;
  views.reserve(servers->size());
  for (const auto& server : *servers) views.push_back(mcp_tool_view(server));
  return views;
}

}  // namespace morvane::mcp
