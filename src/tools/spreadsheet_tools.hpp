#pragma once

// The native XLSX creation tool. Its schema mirrors the workbook writer's
// request records key for key (plus "outputPath", which the handler takes
// out first): a change to one side is a change to both.

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// "internal.spreadsheet.create" alone.
std::vector<ToolDescriptor> spreadsheet_create_tool_definition();

// The cell style object, a new value on every call.
nlohmann::json cell_style_schema();

}  // namespace morvane::tools
