#pragma once

// The catalog's definition sources of every built-in family defined in this
// area; the application adds those of the families defined above it.

#include "tools/capability_catalog.hpp"

namespace morvane::tools {

// Files, workspace, PDF, images, the basic readers, spreadsheet creation,
// Word, Excel, the process and the trigger tools. Office availability is left to the caller.
BuiltinToolSources builtin_tool_sources();

}  // namespace morvane::tools
