#pragma once

// The name under which a tool meets the model: its id folded to [a-z0-9_].
// Every user applies the same rule to the same id, so no table is stored.

#include <string>
#include <string_view>

namespace morvane::tools {

struct ToolDescriptor;

std::string model_tool_name_of_id(std::string_view id);
std::string model_tool_name(const ToolDescriptor& descriptor);

}  // namespace morvane::tools
