#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds load_varrel_room, save_varrel_room and delete_varrel_room; each runs
// on the blocking pool against the application's secret store.
void register_companion_commands(app::CommandTable& table);

}  // namespace morvane::commands
