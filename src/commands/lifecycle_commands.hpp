#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds start_application_services: the once-only start of the background
// services, answering null.
void register_lifecycle_commands(app::CommandTable& table);

}  // namespace morvane::commands
