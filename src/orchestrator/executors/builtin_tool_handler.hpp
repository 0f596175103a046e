#pragma once

// The built-in calls of a run go to the tools area's dispatcher with the
// executors of this area bound to the run; families built elsewhere answer
// as unknown ids until their owners hand them in.

#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator {

BuiltinToolHandler builtin_tool_handler();

}  // namespace morvane::orchestrator
