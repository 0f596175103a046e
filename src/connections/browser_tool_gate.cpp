/*
 * Turns the browser connection's state into a tool list: the definition when enabled, an empty
 * list when not, and an error when the state cannot be read.
 */
#include "connections/browser_tool_gate.hpp"

#include "connections/web_connection_settings.hpp"
#include "web/browser_tool_definition.hpp"

namespace morvane::connections {

std::expected<std::vector<tools::ToolDescriptor>, std::string> browser_tool_definition_gate(
    const InternalToolService& service) {
  auto state = browser_connection_state(service);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->enabled) return std::vector<tools::ToolDescriptor>{};
  return web::browser_tool_definition();
}

}  // namespace morvane::connections
