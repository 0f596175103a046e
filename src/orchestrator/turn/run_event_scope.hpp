#pragma once

#include "events/runtime_event.hpp"
#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator::turn {

// The scope ids of a run's runtime events: its conversation; the run as the
// conversation's run unless it is a process-node run; the process run for
// process-node runs; always the run as correlation id.
void apply_run_scope(events::RuntimeEvent& event, const OrchestratorRun& run);

}  // namespace morvane::orchestrator::turn
