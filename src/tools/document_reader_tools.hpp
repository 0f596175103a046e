#pragma once

// The readers that work without Office (DOC/DOCX, spreadsheets, PPT/PPTX) and
// the local image reader. All read only and may run side by side.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// The own properties go over the file-reference properties; own properties
// that are not an object are ignored.
ToolDescriptor basic_reader_tool_definition(std::string id, std::string description,
                                            const nlohmann::json& own_properties,
                                            const std::vector<std::string>& required);

// Each family: inspect, then extract / read_range / read_slides, then search.
std::vector<ToolDescriptor> document_basic_tool_definitions();
std::vector<ToolDescriptor> spreadsheet_basic_tool_definitions();
std::vector<ToolDescriptor> presentation_basic_tool_definitions();

// "internal.images.read" alone.
std::vector<ToolDescriptor> images_read_tool_definition();

}  // namespace morvane::tools
