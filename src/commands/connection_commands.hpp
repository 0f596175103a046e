#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds the ten tool connection commands: list_internal_tool_connections,
// begin_, poll_, cancel_ and disconnect_internal_tool_connection,
// get_web_connection_state, save_web_connection, disconnect_web_connection,
// get_browser_connection_state and save_browser_connection. Each runs on the
// blocking pool.
void register_connection_commands(app::CommandTable& table);

}  // namespace morvane::commands
