#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// The process library (groups, drafts, versions, archive, edit batches) and
// the two process run lists, each on the blocking pool.
void register_process_commands(app::CommandTable& table);
// Starting, steering and ending process runs; the runs go on by themselves.
void register_process_run_commands(app::CommandTable& table);

}  // namespace morvane::commands
