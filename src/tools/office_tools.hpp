#pragma once

// The Word and Excel families, run through Office automation. Every one of
// them is exclusive, whatever its effect: Office works on one file at a time.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// The own properties go over the file-reference properties (none for an id
// ending in ".create"); own properties that are not an object are ignored.
ToolDescriptor office_com_tool_definition(std::string id, std::string description, std::string effect,
                                          const nlohmann::json& own_properties,
                                          const std::vector<std::string>& required);

// inspect, search, render, create, apply_operations, validate.
std::vector<ToolDescriptor> word_tool_definitions();
// inspect, read_range, search, trace, render, create, apply_operations, validate.
std::vector<ToolDescriptor> excel_tool_definitions();

}  // namespace morvane::tools
