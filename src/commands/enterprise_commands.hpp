#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds the enterprise connection commands: get_enterprise_connection,
// save_enterprise_account, connect_enterprise, disconnect_enterprise and
// get_enterprise_portal_link. Each runs on the blocking pool.
void register_enterprise_commands(app::CommandTable& table);

}  // namespace morvane::commands
