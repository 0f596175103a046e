#pragma once

// Whether the catalog offers the browser tool: only while the browser
// switch is on.

#include <expected>
#include <string>
#include <vector>

#include "connections/internal_tool_service.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::connections {

std::expected<std::vector<tools::ToolDescriptor>, std::string> browser_tool_definition_gate(
    const InternalToolService& service);

}  // namespace morvane::connections
