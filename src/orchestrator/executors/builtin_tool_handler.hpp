#pragma once

// The built-in calls of a run go to the tools area's dispatcher with the
// executors of this area bound to the run; families built elsewhere answer
// as unknown ids until their owners hand them in.

#include "orchestrator/orchestrator_run.hpp"
#include "tools/capability_catalog.hpp"

namespace morvane::orchestrator {

BuiltinToolHandler builtin_tool_handler();

// The catalog sources of the families `builtin_tool_handler` can run.
tools::BuiltinToolSources offered_builtin_sources(tools::BuiltinToolSources sources);

}  // namespace morvane::orchestrator
