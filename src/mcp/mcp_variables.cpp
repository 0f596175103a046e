/*
 * Turns a server's stored variables into a name-to-value map and fills header templates from it.
 * resolve_mcp_variables comes first, and its map feeds the rendering; any failure ends the work
 * with a message instead of a partial result.
 */
#include "mcp/mcp_variables.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp_server_operations.hpp"

namespace morvane::mcp {

std::expected<McpVariables, std::string> resolve_mcp_variables(const secrets::SecretStore& secrets,
                                                               const McpServerRecord& server) {
  McpVariables values;
  for (const auto& variable : server.variables) {
    // A plain variable without a value becomes empty text, whereas a secret without one is an
    // error below.
    if (!variable.secret) {
      values[variable.name] = variable.value.value_or(std::string());
      continue;
    }
    auto stored = secrets::secret_lookup(secrets, mcp_variable_secret_key(server.id, variable.name));
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return std::unexpected(fmt::format(fmt::runtime(kSecretVariableMissing), variable.name, server.name));
    values[variable.name] = std::string(**stored);
  }
  return values;
}

// With TOKEN set to "abc", "Bearer ${TOKEN}" copies "Bearer ", takes the name between positions 9
// and 14, and gives "Bearer abc". Scanning resumes after the brace in the template, so a "${"
// inside an inserted value stays literal. Names are matched exactly, spaces included.
std::expected<std::string, std::string> render_mcp_header_template(const std::string& value_template,
                                                                   const McpVariables& variables) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = value_template.find("${", at);
    if (open == std::string::npos) {
      out.append(value_template, at);
      return out;
    }
    out.append(value_template, at, open - at);
    const std::size_t close = value_template.find('}', open + 2);
    if (close == std::string::npos) return std::unexpected(fmt::format(fmt::runtime(kUnclosedVariable), value_template));
    const std::string name = value_template.substr(open + 2, close - open - 2);
    const auto found = variables.find(name);
    if (found == variables.end()) return std::unexpected(fmt::format(fmt::runtime(kMissingVariable), name));
    out += found->second;
    at = close + 1;
  }
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> render_mcp_header_templates(
    const std::vector<McpHeaderTemplateRecord>& headers, const McpVariables& variables) {
  std::vector<std::pair<std::string, std::string>> rendered;
  for (const auto& header : headers) {
    auto value = render_mcp_header_template(header.value_template, variables);
    if (!value) return std::unexpected(std::move(value.error()));
    rendered.emplace_back(header.name, std::move(*value));
  }
  return rendered;
}

}  // namespace morvane::mcp
