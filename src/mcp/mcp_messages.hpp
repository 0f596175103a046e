#pragma once

// The JSON-RPC messages of an MCP server as the client reads and writes
// them: request lines, the reply a line carries, the tools/list pages and a
// tool's effect read from its annotations. Shared by stdio and HTTP servers.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/connection_records.hpp"

namespace morvane::mcp {

inline constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr const char* kStdoutNotJson = "Failed to parse MCP stdout as JSON: {}; raw line: {}";
inline constexpr const char* kInvalidResponse = "Invalid response for MCP method '{}'";
inline constexpr const char* kListToolsFailed = "Failed to list tools for '{}': {}";
inline constexpr const char* kInvalidToolsList = "MCP server '{}' returned an invalid tools/list result";
inline constexpr const char* kToolWithoutName = "MCP server '{}' returned a tool without a name";
inline constexpr const char* kNoToolsDiscovered = "Connected to '{}' but discovered no tools (protocol {})";
inline constexpr const char* kTooManyToolPages = "MCP server '{}' returned more than {} tools/list pages";
inline constexpr std::size_t kMaxToolPages = 1000;

// The request and notification lines, compact with sorted keys.
std::string mcp_request_line(std::uint64_t id, const std::string& method, const nlohmann::json& params);
nlohmann::json mcp_initialize_params();

// The collected tools of one tools/list page; also used over HTTP.
struct McpToolPage {
  std::vector<tools::McpToolRecord> tools;
  std::optional<std::string> next_cursor;
};
std::expected<McpToolPage, std::string> read_mcp_tool_page(const nlohmann::json& result, const std::string& server_name,
                                                          const std::optional<std::string>& instructions);
// The instructions of an initialize result: trimmed, none when blank.
std::optional<std::string> mcp_instructions(const nlohmann::json& result);
// Whether a reply answers request `id`: only an unsigned integer id does.
bool mcp_reply_matches(const nlohmann::json& value, std::uint64_t id);
// Lists tools page by page through `list_page` (the tools/list request).
std::expected<std::vector<tools::McpToolRecord>, std::string> discover_mcp_tools(
    const std::function<std::expected<nlohmann::json, std::string>(const nlohmann::json& params)>& list_page,
    const std::string& server_name, const std::optional<std::string>& instructions, const std::string& protocol);
std::string mcp_protocol_label(const nlohmann::json& result);

using McpReply = std::expected<nlohmann::json, std::string>;

// The reply to request `id` (of `method`) that one line from the server
// carries: none when the line answers something else or is blank, so that
// reading goes on; an error for a line that is not UTF-8 or not JSON.
std::optional<McpReply> read_mcp_reply_line(std::string_view line, std::uint64_t id, const std::string& method);

// "read_only", "may_write" or "destructive"; null pointer: no annotations.
std::string parse_mcp_tool_annotations(const nlohmann::json* annotations);

}  // namespace morvane::mcp
