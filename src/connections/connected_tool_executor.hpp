#pragma once

// The one entry of the built-in tools whose work goes to an outside service
// through a connection the user set up, and the web tools' gates. Blocks
// its thread while the tool's requests run.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connections/internal_tool_connection.hpp"
#include "connections/internal_tool_service.hpp"
#include "tools/tool_descriptor.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::connections {

inline constexpr std::string_view kConnectedToolNotImplemented = "Internal tool '{}' is not implemented.";

// The web tool definitions the catalog offers: none without a connected web
// row, else those whose switch is on, fetch first.
std::expected<std::vector<tools::ToolDescriptor>, std::string> web_tools_enabled(const InternalToolService& service);

// One web search with the connection's provider, key and cache lifetime.
std::expected<nlohmann::json, std::string> prepare_web_search(const InternalToolService& service,
                                                              const InternalToolConnectionRecord& web_row,
                                                              const nlohmann::json& arguments);

// Matches the tool id exactly, passes its connection gate, runs the tool;
// `cancel` (the run's token) ends a fetch under way.
std::expected<nlohmann::json, std::string> run_internal_tool(const InternalToolService& service,
                                                             std::string_view tool_id, const nlohmann::json& arguments,
                                                             const async::CancellationToken* cancel = nullptr);

}  // namespace morvane::connections
