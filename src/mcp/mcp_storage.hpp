#pragma once

// The `mcp_servers` table: the four operations of the server operations and
// the two the runtime runs on enterprise-managed servers.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "mcp/mcp_server_records.hpp"
#include "mcp/mcp_validation.hpp"

namespace morvane::mcp {

inline constexpr const char* kDuplicateName = "An MCP server with that name already exists";
inline constexpr const char* kServerNotFound = "MCP server '{}' was not found";
inline constexpr const char* kNewServerCorrelation = "mcp-new";
inline constexpr const char* kServerIdPrefix = "mcp";

// What the enterprise installation recorded about a managed server.
struct McpEnterpriseIntegrity {
  std::optional<std::string> folder_path;
  std::string manifest_json;
  std::optional<std::string> last_sync_at;
};

// Newest first ("mcp.list"); one unreadable row fails the whole list.
std::expected<std::vector<McpServerRecord>, std::string> mcp_list_records(const db::DbHandle& db);
// "mcp.get"; none when there is no such row.
std::expected<std::optional<McpServerRecord>, std::string> mcp_get(const db::DbHandle& db, const std::string& id);
// "mcp.upsert": the server's id (a new "mcp-" id for an input without one).
std::expected<std::string, std::string> mcp_upsert(const db::DbHandle& db, ValidatedMcpServer server);
// "mcp.delete": kServerNotFound when no row was deleted.
std::expected<void, std::string> mcp_delete(const db::DbHandle& db, const std::string& id);
// "mcp.enterprise_integrity": "Query returned no rows" without an artifact.
std::expected<McpEnterpriseIntegrity, std::string> mcp_enterprise_integrity(const db::DbHandle& db,
                                                                            const std::string& id);
// "mcp.enterprise_quarantine": marks the server's artifact failed with `message`.
std::expected<void, std::string> mcp_enterprise_quarantine(const db::DbHandle& db, const std::string& id,
                                                           const std::string& message);

}  // namespace morvane::mcp
