#pragma once

#include "events/runtime_event.hpp"
#include "orchestrator/orchestrator_run.hpp"

namespace morvane::orchestrator::turn {

// The scope ids of a run's runtime events: its conversation; the run as the
// conversation's run unless it is a process-node run; the process run for
// process-node runs; always the run as correlation id.
void apply_run_scope(events::RuntimeEvent& event, const OrchestratorRun& run);

// A diagnostic of the orchestrator about the run, scoped as above.
events::RuntimeEvent run_diagnostic(const OrchestratorRun& run, std::string_view code, std::string_view category,
                                    std::string_view status, std::optional<std::uint64_t> duration_ms);

}  // namespace morvane::orchestrator::turn
