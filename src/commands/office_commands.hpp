#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds get_office_tool_state, recheck_office_tool_state and
// recover_office_tool_state; the re-probes announce the new table with
// "office-tool-state-changed".
void register_office_commands(app::CommandTable& table);

}  // namespace morvane::commands
