#pragma once

// A server's variables made into values at start and the header templates
// filled from them.

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mcp/mcp_server_records.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::mcp {

inline constexpr const char* kSecretVariableMissing = "MCP variable '{}' for '{}' is a secret but has no configured value";
inline constexpr const char* kUnclosedVariable = "MCP header template '{}' has an unclosed variable";
inline constexpr const char* kMissingVariable = "MCP header template references missing variable '{}'";

using McpVariables = std::map<std::string, std::string>;

std::expected<McpVariables, std::string> resolve_mcp_variables(const secrets::SecretStore& secrets,
                                                               const McpServerRecord& server);

std::expected<std::string, std::string> render_mcp_header_template(const std::string& value_template,
                                                                   const McpVariables& variables);

// The headers in stored order; the first failure ends the rendering.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> render_mcp_header_templates(
    const std::vector<McpHeaderTemplateRecord>& headers, const McpVariables& variables);


}  // namespace morvane::mcp
