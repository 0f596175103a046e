#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds the thirteen delegation commands: create_delegation_plan {input},
// get_delegation_plan {planId}, get_delegation_plan_for_run {lookup},
// dispatch_delegation_tasks {input}, transition_delegation_task {taskId,
// status, result?, errorMessage?}, send_delegation_message {input},
// resolve_delegation_a2a_run_control {taskId, action},
// list_delegation_events {planId, afterSequence}, write_delegation_artifact
// {input}, read_delegation_artifact {artifactId}, reserve_delegation_resource
// {input}, cancel_delegation_tasks {taskIds} and retry_delegation_task
// {taskId}. Each runs on the blocking pool.
void register_delegation_commands(app::CommandTable& table);

}  // namespace morvane::commands
