#pragma once

// The system tools through which a model reaches what it is not offered
// directly, and the working-task tool listed beside them. Fixed data.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

inline constexpr std::string_view capabilities_search_tool_id = "internal.capabilities_search";
inline constexpr std::string_view read_skill_tool_id = "internal.read_skill";
inline constexpr std::string_view invoke_tool_id = "invoke_tool";
inline constexpr std::string_view update_task_tool_id = "internal.update_task";
inline constexpr std::string_view final_response_tool_id = "final_response";

// Capabilities search, read skill, invoke, in this order.
std::vector<ToolDescriptor> define_capabilities_search_tool();
ToolDescriptor define_invoke_tool();
ToolDescriptor update_task_tool_definition();

// The query split at white space and commas, or "internal.capabilities_search
// requires a non-empty query.".
std::expected<std::vector<std::string>, std::string> check_capabilities_search_query(const nlohmann::json& arguments);

}  // namespace morvane::tools
