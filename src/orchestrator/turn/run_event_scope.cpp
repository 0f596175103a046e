#include "orchestrator/turn/run_event_scope.hpp"

namespace morvane::orchestrator::turn {

void apply_run_scope(events::RuntimeEvent& event, const OrchestratorRun& run) {
  const bool node = run.mode == RunMode::ProcessNode;
  event.conversation_id = run.conversation_id;
  if (run.conversation_id && !node) event.execution_run_id = run.run_id;
  if (node) event.process_run_id = run.process_run_id;
  event.correlation_id = run.run_id;
}

}  // namespace morvane::orchestrator::turn
