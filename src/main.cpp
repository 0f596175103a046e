#include <memory>

#include "app/command_table.hpp"
#include "app/data_folder.hpp"
#include "app/process_entry.hpp"
#include "commands/conversation_commands.hpp"
#include "commands/settings_commands.hpp"
#include "shell/asset_table_data.hpp"
#include "shell/gtk_window_shell.hpp"
#include "shell/shell_commands.hpp"
#include "utils/async/panic.hpp"

int main(int argc, char** argv) {
  // First of all, so that every later fatal error is reported.
  morvane::async::install_panic_hook();

  // Each area adds its commands here, one registration call per area.
  morvane::app::CommandTable commands;
  morvane::shell::ShellServices shell_services;
  morvane::shell::register_shell_commands(commands, shell_services);
  morvane::commands::register_settings_commands(commands);
  morvane::commands::register_conversation_commands(commands);

  morvane::shell::WindowShellOptions window_options{morvane::shell::frontend_asset_data(), shell_services,
                                                    std::nullopt};
  if (auto data_folder = morvane::app::resolve_data_folder(MORVANE_APP_IDENTIFIER)) {
    window_options.web_data_folder = *data_folder / "webview";
  }

  return morvane::app::run(argc, argv, std::move(commands),
                           morvane::app::ProcessConfig{MORVANE_APP_IDENTIFIER, MORVANE_VERSION},
                           std::make_unique<morvane::shell::GtkWindowShell>(std::move(window_options)));
}
