#pragma once

// MCP servers: their records, sandbox policy, validation, storage and the
// operations the commands call. Callers use these headers only.

#include "mcp/managed_resource_verification.hpp"  // trust window and content receipts of managed resources
#include "mcp/managed_mcp_integrity.hpp"        // the checks before a managed program starts
#include "mcp/mcp_command_launch.hpp"     // spawn_mcp_command, is_sensitive_env_name
#include "mcp/mcp_http_session.hpp"       // McpHttpSession, Streamable HTTP
#include "mcp/mcp_messages.hpp"           // request lines, replies, tools/list pages, tool effects
#include "mcp/mcp_runtime.hpp"            // McpRuntime, McpRuntimeStatus
#include "mcp/mcp_runtime_operations.hpp" // start/stop/tools/statuses by id, start of enabled servers
#include "mcp/mcp_sandbox_launch.hpp"     // launch_sandboxed_mcp, the sandboxed environment
#include "mcp/mcp_sandbox_policy.hpp"     // McpSandboxPolicy, normalize_mcp_sandbox_policy
#include "mcp/mcp_server_operations.hpp"  // McpRepository, mcp_list, mcp_save_server, mcp_delete_server
#include "mcp/mcp_server_records.hpp"     // McpServerUpsert, McpServerRecord, McpEnvConfig
#include "mcp/mcp_stderr_logger.hpp"      // mcp_stderr_logger
#include "mcp/mcp_stdio_actor.hpp"        // McpStdioState, the actor thread
#include "mcp/mcp_storage.hpp"            // the mcp_servers table
#include "mcp/mcp_tool_view.hpp"          // the tool framework's view of a server
#include "mcp/mcp_validation.hpp"         // validate_mcp_server_upsert and its checks
#include "mcp/mcp_variables.hpp"          // variables, header templates
