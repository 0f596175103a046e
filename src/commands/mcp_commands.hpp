#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds list_mcp_servers, save_mcp_server {config} and delete_mcp_server {id}.
// Each runs on the blocking pool; none touches a running server.
void register_mcp_commands(app::CommandTable& table);

}  // namespace morvane::commands
