#pragma once

#include <memory>

#include "app/command_table.hpp"
#include "shell/updates.hpp"

namespace morvane::commands {

// Adds check_desktop_update, get_desktop_update and apply_desktop_update,
// on the blocking pool, working on the shell's update state; every status
// they reach is published as "desktop-update". A started installer ends the
// program through the application handle's exit.
void register_update_commands(app::CommandTable& table, std::shared_ptr<shell::Updates> updates);

}  // namespace morvane::commands
