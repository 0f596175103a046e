#pragma once

// The workspace family: folder operations and one atomic patch. Single files
// change only through the patch, so no other "internal.workspace." id is
// ever offered.

#include <vector>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// create_folder, rename_folder, move_folder, delete_folder, apply_patch.
std::vector<ToolDescriptor> workspace_tool_definitions();

}  // namespace morvane::tools
