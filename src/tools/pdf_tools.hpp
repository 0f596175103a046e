#pragma once

// The PDF family: four read tools and three that write a new PDF. The PDF
// service clamps to the same limits the schemas promise.

#include <vector>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// preview, read_pages, extract_details, search_text, extract_pages, merge,
// transform_pages, in this order.
std::vector<ToolDescriptor> define_pdf_tools();

}  // namespace morvane::tools
