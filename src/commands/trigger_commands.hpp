#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Trigger definitions, their bindings to processes, their events and the
// firing by hand, each on the blocking pool.
void register_trigger_commands(app::CommandTable& table);

}  // namespace morvane::commands
