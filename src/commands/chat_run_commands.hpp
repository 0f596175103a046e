#pragma once

#include "app/command_table.hpp"

namespace morvane::commands {

// Adds send_message, stop_active_run, approve_pending_write,
// approve_pending_file_access, reject_pending_write and
// request_pending_write_change; each runs on the blocking pool and answers
// the conversation's state.
void register_chat_run_commands(app::CommandTable& table);

}  // namespace morvane::commands
