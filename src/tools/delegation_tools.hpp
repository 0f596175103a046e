#pragma once

// The fourteen "internal.delegation." tools through which a root run plans
// and steers its child tasks. Fixed data; the delegation area runs them.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

inline constexpr std::string_view delegation_tool_prefix = "internal.delegation.";

// In catalogue order, from list_agents to record_decision. Every one is
// exclusive and not concurrency-safe, the read-only ones included.
std::vector<ToolDescriptor> delegation_tool_definitions();

// A closed object schema; "required" is always present.
nlohmann::json delegation_tool_schema_object(const std::vector<std::string>& required, nlohmann::json properties);
// One required non-empty text property.
nlohmann::json delegation_tool_schema_property(std::string_view name);
// The schema of send_message and assign_followup.
nlohmann::json delegation_message_schema();

}  // namespace morvane::tools
