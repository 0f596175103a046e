#pragma once

#include <chrono>

// An MCP server reached over Streamable HTTP: each message is one POST to the
// endpoint, the reply a JSON body or an event stream; the session id the
// server hands out travels on every later POST.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/mcp_server_records.hpp"
#include "tools/connection_records.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::mcp {

inline constexpr const char* kInvalidSessionId = "Invalid MCP session id: {}";
inline constexpr const char* kInvalidCustomHeader = "Invalid MCP custom header '{}': {}";
inline constexpr const char* kInvalidCustomHeaderValue = "Invalid value for MCP custom header '{}': {}";
inline constexpr const char* kHttpRequestFailed = "HTTP request to '{}' failed: {}";
inline constexpr const char* kInvalidSessionIdHeader = "Invalid MCP session id header: {}";
inline constexpr const char* kHttpStatusFailed = "MCP request to '{}' returned HTTP {}: {}";
inline constexpr const char* kHttpEmpty = "MCP response from '{}' was empty";
inline constexpr const char* kHttpInvalidJson = "MCP response from '{}' was invalid JSON: {}; body: {}";
inline constexpr const char* kSseInvalidJson = "MCP SSE response from '{}' contained invalid JSON: {}; data: {}";
inline constexpr const char* kSseNoData = "MCP SSE response from '{}' did not contain a JSON data event";
inline constexpr const char* kInvalidResponseId = "Invalid response id for MCP method '{}'";
inline constexpr const char* kHttpInvalidResponse = "Invalid response for MCP method '{}' from '{}'";
inline constexpr const char* kNotificationRefused = "MCP notification '{}' returned HTTP {}";

inline constexpr std::uint64_t kMcpHttpBodyLimit = 16ull << 20;
inline constexpr const char* kHttpTooLarge = "MCP response from '{}' is too large ({} bytes; the limit is {} bytes)";
inline constexpr const char* kHttpTooLargeUnknown =
    "MCP response from '{}' is too large (more than {} bytes; the limit is {} bytes)";
// How much of an outside reply an error text quotes.
inline constexpr std::size_t kQuotedReplyScalars = 512;

struct McpHttpSession {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<tools::McpToolRecord> tools;
  std::optional<std::string> session_id;
  std::optional<std::string> instructions;
  std::uint64_t next_id = 1;

  // Blocking; each exchange is bounded in time and body size.
  std::expected<nlohmann::json, std::string> request(const std::string& server_name, const std::string& method,
                                                     const nlohmann::json& params,
                                                     const async::CancellationToken* cancel = nullptr);
  std::expected<void, std::string> initialize(const McpServerRecord& server);
  // Tells the server that the caller stopped waiting for request `id`, so
  // that it may stop its work; bounded by `wait`, its outcome not awaited
  // beyond that.
  void notify_cancelled(std::uint64_t id, std::string_view reason, std::chrono::milliseconds wait);
};

std::expected<nlohmann::json, std::string> parse_mcp_sse_response(const std::string& body, const std::string& url);

// The running table's entry of an HTTP server.
struct McpHttpHandle {
  std::mutex lock;
  McpHttpSession session;
};

}  // namespace morvane::mcp
