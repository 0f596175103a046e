#pragma once

// The built-in calls of a run go to the tools area's dispatcher with the
// executors of this area bound to the run; families built elsewhere answer
// as unknown ids until their owners hand them in.

#include "orchestrator/orchestrator_run.hpp"
#include "tools/capability_catalog.hpp"

namespace morvane::orchestrator {

BuiltinToolHandler builtin_tool_handler();

// Offers the families whose handlers `builtin_tool_handler` binds, so that a
// family reaches the catalog together with its handler.
void offer_bound_families(tools::BuiltinToolSources& sources);

}  // namespace morvane::orchestrator
