/*
 * Fills in which run a runtime event belongs to, and builds the orchestrator's diagnostics on top
 * of that, so both carry the same scope ids.
 */
#include "orchestrator/turn/run_event_scope.hpp"

namespace morvane::orchestrator::turn {

void apply_run_scope(events::RuntimeEvent& event, const OrchestratorRun& run) {
  const bool node = run.mode == RunMode::ProcessNode;
  event.conversation_id = run.conversation_id;
  // A run with no conversation that is not a process node gets neither run id field; only the
  // correlation id then ties the event to it.
  if (run.conversation_id && !node) event.execution_run_id = run.run_id;
  if (node) event.process_run_id = run.process_run_id;
  event.correlation_id = run.run_id;
}

events::RuntimeEvent run_diagnostic(const OrchestratorRun& run, std::string_view code, std::string_view category,
                                    std::string_view status, std::optional<std::uint64_t> duration_ms) {
  events::RuntimeEvent event;
  event.code = std::string(code);
  event.category = std::string(category);
  event.source = "orchestrator";
  event.kind = "diagnostic";
  event.status = std::string(status);
  event.duration_ms = duration_ms;
  apply_run_scope(event, run);
  return event;
}

}  // namespace morvane::orchestrator::turn
