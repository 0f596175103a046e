#pragma once

#include <expected>
#include <string>
#include <vector>

#include "mcp/mcp_server_operations.hpp"
#include "mcp/mcp_storage.hpp"
#include "tools/connection_records.hpp"

namespace morvane::mcp {

// What the run's tool catalog reads of a configured server.
inline tools::McpServerRecord mcp_tool_view(const McpServerRecord& server) {
  return tools::McpServerRecord{server.id, server.name, server.enabled};
}

// The servers for a run's catalog. Every turn lists them, and the catalog needs
// no secret, so the keyring is not asked (each lookup also stamps its last use).
inline std::expected<std::vector<tools::McpServerRecord>, std::string> mcp_tool_views(const McpRepository& repo) {
  auto servers = mcp_list_records(repo.db);
  if (!servers) return std::unexpected(std::move(servers.error()));
  std::vector<tools::McpServerRecord> views;
  views.reserve(servers->size());
  for (const auto& server : *servers) views.push_back(mcp_tool_view(server));
  return views;
}

}  // namespace morvane::mcp
