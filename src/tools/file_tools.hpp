#pragma once

// The read-only file family: list a folder, read a bounded text window,
// search names. The services that run the calls clamp to the same limits.

#include <vector>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// list_folder, read_file, search, in this order.
std::vector<ToolDescriptor> define_file_tools();

}  // namespace morvane::tools
