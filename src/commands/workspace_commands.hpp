#pragma once

#include <expected>
#include <functional>
#include <string>

#include "app/command_table.hpp"
#include "workspace/message_attachment_service.hpp"

namespace morvane::app {
struct AppState;
}

namespace morvane::commands {

// Hands a checked local file to the desktop's default application.
using PathOpener = std::function<std::expected<void, std::string>(const std::string& path)>;

// The files root and file access of the application state.
workspace::MessageAttachmentService attachment_service_of(const app::AppState& state);

// list_workspace_files, get_workspace_file_preview, read_workspace_markdown,
// save_workspace_markdown, open_workspace_file and open_message_attachment
// on the blocking pool; get_workspace_data_stats, purge_workspace_data and
// export_conversation_history as awaited storage operations. `open` is the
// desktop's opener, which refuses files that could run.
void register_workspace_commands(app::CommandTable& table, PathOpener open);

}  // namespace morvane::commands
