#pragma once

// The four tools through which an agent finds, creates, changes and
// test-runs triggers. Fixed data; the trigger area does their work.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

inline constexpr std::string_view trigger_search_tool_id = "internal.triggers.search";
inline constexpr std::string_view trigger_create_tool_id = "internal.triggers.create";
inline constexpr std::string_view trigger_update_tool_id = "internal.triggers.update";
inline constexpr std::string_view trigger_run_tool_id = "internal.triggers.run";

// Search, create, update, run, in this order.
std::vector<ToolDescriptor> trigger_tool_definitions();

// The input schema of create (false) or update (true); both carry all six
// properties, only the required list differs.
nlohmann::json trigger_tool_schema(bool update);

}  // namespace morvane::tools
