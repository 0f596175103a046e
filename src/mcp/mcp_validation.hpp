#pragma once

// The checks a server configuration passes before it is stored: each field
// in a fixed order, the first broken rule's text as the failure.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/mcp_server_records.hpp"

namespace morvane::mcp {

inline constexpr const char* kNameRequired = "MCP server name is required";
inline constexpr const char* kNameTooLong = "MCP server name cannot exceed 256 bytes";
inline constexpr const char* kDescriptionTooLong = "MCP server description cannot exceed 64 KB";
inline constexpr const char* kArgumentsTooLarge = "MCP arguments exceed the allowed count or size";
inline constexpr const char* kTooManyEntries = "MCP variables or headers exceed the allowed count";
inline constexpr const char* kLaunchModeRequired = "A stdio MCP server requires stdioLaunchMode";
inline constexpr const char* kLaunchModeInvalid =
    "A stdio MCP server launch mode must be either 'command' or 'executable'";
inline constexpr const char* kUrlRequired = "A URL-based MCP server requires a URL";
inline constexpr const char* kCommandNameRequired = "A command-based MCP server requires a command name";
inline constexpr const char* kCommandPathRequired = "A local MCP server requires a command path";
inline constexpr const char* kCommandNotFromPath =
    "A command-based MCP server requires a command name from PATH; use Local executable for a file path";
inline constexpr const char* kTransportInvalid = "Transport must be either 'stdio' or 'url'";
inline constexpr const char* kCommandPathRelative = "A local MCP server requires an absolute command path";
inline constexpr const char* kCommandControl = "MCP server command cannot contain control characters";

inline constexpr const char* kUrlTooLong = "MCP URL cannot exceed 8192 bytes";
inline constexpr const char* kUrlInvalid = "Invalid MCP URL: {}";
inline constexpr const char* kUrlCredentials = "MCP URL cannot contain embedded credentials";
inline constexpr const char* kUrlNeedsHttps = "MCP requires HTTPS except for loopback development endpoints";
inline constexpr const char* kUrlScheme = "MCP URL must use HTTP or HTTPS";

inline constexpr const char* kHeaderIncomplete = "MCP custom headers require both a name and value";
inline constexpr const char* kHeaderTooLarge = "MCP custom header exceeds the allowed size";
inline constexpr const char* kHeaderManaged = "MCP custom header '{}' is managed by the runtime";
inline constexpr const char* kHeaderInvalidName = "MCP custom header '{}' is not a valid header name";
inline constexpr const char* kHeaderDuplicated = "MCP custom header '{}' is duplicated";
inline constexpr const char* kHeaderValueControl =
    "MCP custom header '{}' value cannot contain line breaks or control characters";

inline constexpr const char* kVariableStart = "MCP variable '{}' must start with a letter or underscore";
inline constexpr const char* kVariableCharacters =
    "MCP variable '{}' may only contain letters, numbers, and underscores";
inline constexpr const char* kVariableTooLarge = "MCP variable name or value exceeds the allowed size";
inline constexpr const char* kVariableDuplicated = "MCP variable '{}' is duplicated";
inline constexpr const char* kVariableSecretPlain =
    "MCP variable '{}' is secret; its value must be sent as secretValue";
inline constexpr const char* kVariableLoader = "MCP variable '{}' is reserved for the program loader";
inline constexpr const char* kVariablePathRelative = "MCP variable '{}' may only list absolute folders";
inline constexpr const char* kUnsafeServerId = "MCP server id is not safe.";

// What a save does to the stored value of one secret variable: keep
// (absent), clear (null) or set (a text, trimmed when stored).
struct McpSecretChange {
  std::string name;
  std::optional<std::optional<std::string>> secret_value;
};

// A configuration ready for "mcp.upsert": normalized fields and the three
// finished JSON texts; the secret values go to the secret store.
struct ValidatedMcpServer {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::string transport;
  std::optional<std::string> stdio_launch_mode;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::string args_json;
  std::string env_json;
  std::string sandbox_json;
  bool enabled = true;
  std::vector<McpSecretChange> secret_changes;
};

struct ValidatedMcpVariables {
  std::vector<McpVariableRecord> records;
  std::vector<McpSecretChange> secret_changes;
};

std::expected<ValidatedMcpServer, std::string> validate_mcp_server_upsert(McpServerUpsert input);
std::expected<void, std::string> validate_mcp_url(std::string_view url);
std::expected<std::vector<McpHeaderTemplateRecord>, std::string> validate_mcp_headers(
    const std::vector<McpHeaderTemplateInput>& headers);
std::expected<ValidatedMcpVariables, std::string> validate_mcp_variables(const std::vector<McpVariableInput>& variables);
// A command of launch mode "command" is a name looked up on PATH, never a path.
std::expected<void, std::string> check_path_command_name(std::string_view command);
// An id names the server's folder under the data folder: one plain path
// segment of ASCII letters, digits, '-', '_' and '.', not led by a dot.
std::expected<void, std::string> validate_mcp_server_id(std::string_view id);

// The trimmed text, or none when it is blank.
std::optional<std::string> trim_to_option(std::string_view text);

}  // namespace morvane::mcp
