#pragma once

// Where the executor stops a run for the user: before an action whose calls
// need consent, and after an action in which a remote agent paused its task.

#include <expected>
#include <string>
#include <vector>

#include "orchestrator/engine/tool_call_events.hpp"
#include "records/a2a_run_control.hpp"

namespace morvane::orchestrator {

// Queues the whole action behind the first marked call, shows the wait as a
// progress step and gives the waiting step.
std::expected<TurnStep, std::string> gate_before_execution(OrchestratorRun& run,
                                                           const std::vector<ResolvedToolCall>& calls);

// Queues the one continuation call of the paused remote task, answering
// the model's call `answers_call_id`; no step.
std::expected<TurnStep, std::string> gate_run_control(OrchestratorRun& run, const tools::ToolDescriptor& agent,
                                                      records::A2aRunControlRequest request,
                                                      std::optional<std::string> answers_call_id);

}  // namespace morvane::orchestrator
