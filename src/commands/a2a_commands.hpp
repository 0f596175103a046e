#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds list_a2a_agents, save_a2a_agent {config}, delete_a2a_agent {id},
// start_a2a_agent {id}, stop_a2a_agent {id}, list_a2a_agent_cards and
// list_a2a_runtime_statuses. Each runs on the blocking pool.
void register_a2a_commands(app::CommandTable& table);

}  // namespace morvane::commands
