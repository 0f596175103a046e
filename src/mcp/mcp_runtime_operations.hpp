#pragma once

// The runtime operations the commands and the start of services reach by
// server id: load the stored record, hand it to the runtime.

#include <expected>
#include <string>
#include <vector>

#include "mcp/mcp_runtime.hpp"
#include "mcp/mcp_server_operations.hpp"

namespace morvane::mcp {

inline constexpr const char* kNoRuntime = "MCP servers cannot run in this state";

std::expected<std::vector<McpToolListing>, std::string> mcp_server_tools_by_id(const McpRepository& repo,
                                                                                    const std::string& id);
std::expected<McpRuntimeStatus, std::string> mcp_start_server_by_id(const McpRepository& repo, const std::string& id);
std::expected<McpRuntimeStatus, std::string> mcp_stop_server_by_id(const McpRepository& repo, const std::string& id);
std::expected<std::vector<McpRuntimeStatus>, std::string> mcp_runtime_statuses(const McpRepository& repo);
// Starts every enabled server in listing order; a failure becomes its status.
void start_enabled_mcp_servers(const McpRepository& repo);

}  // namespace morvane::mcp
