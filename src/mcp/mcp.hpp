#pragma once

// MCP servers: their records, sandbox policy, validation, storage and the
// operations the commands call. Callers use these headers only.

#include "mcp/mcp_sandbox_policy.hpp"     // McpSandboxPolicy, normalize_mcp_sandbox_policy
#include "mcp/mcp_server_operations.hpp"  // McpRepository, mcp_list, mcp_save_server, mcp_delete_server
#include "mcp/mcp_server_records.hpp"     // McpServerUpsert, McpServerRecord, McpEnvConfig
#include "mcp/mcp_storage.hpp"            // the mcp_servers table
#include "mcp/mcp_tool_view.hpp"          // the tool framework's view of a server
#include "mcp/mcp_validation.hpp"         // validate_mcp_server_upsert and its checks
