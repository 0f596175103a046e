/*
 * Assembles the process: it installs the panic hook, lets each area fill one command table, and
 * passes that table with two callbacks to app::run, whose result becomes the exit code.
 * shell_services is the shared state, used by the shell commands, the update commands and the
 * window loader. Configuration and window are handed over as functions, so main builds neither of
 * them before calling run.
 */
#include "app/command_table.hpp"
#include "app/process_entry.hpp"
#include "commands/a2a_commands.hpp"
#include "commands/delegation_commands.hpp"
#include "commands/enterprise_commands.hpp"
#include "commands/chat_run_commands.hpp"
#include "commands/companion_commands.hpp"
#include "commands/office_commands.hpp"
#include "commands/connection_commands.hpp"
#include "commands/conversation_commands.hpp"
#include "commands/lifecycle_commands.hpp"
#include "commands/mcp_commands.hpp"
#include "commands/process_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/skill_commands.hpp"
#include "commands/trigger_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/workspace_commands.hpp"
#include "shell/app_config.hpp"
#include "shell/opener.hpp"
#include "shell/scripted_dialog_provider.hpp"
#include "shell/shell_commands.hpp"
#include "shell/window_module.hpp"
#include "utils/async/panic.hpp"
#include "utils/log.hpp"

int main(int argc, char** argv) {
  // First of all, so that every later fatal error is reported.
  morvane::async::install_panic_hook();

  // Each area adds its commands here, one registration call per area.
  morvane::app::CommandTable commands;
  // Lives on main's stack until run has returned, which load_window relies on because it captures
  // this object by reference.
  morvane::shell::ShellServices shell_services;
  shell_services.dialogs->install(morvane::shell::test_dialog_provider());
  morvane::shell::register_shell_commands(commands, shell_services);
  morvane::commands::register_settings_commands(commands);
  morvane::commands::register_conversation_commands(commands);
  morvane::commands::register_chat_run_commands(commands);
  morvane::commands::register_lifecycle_commands(commands);
  morvane::commands::register_companion_commands(commands);
  morvane::commands::register_office_commands(commands);
  morvane::commands::register_process_commands(commands);
  morvane::commands::register_trigger_commands(commands);
  morvane::commands::register_connection_commands(commands);
  morvane::commands::register_mcp_commands(commands);
  morvane::commands::register_a2a_commands(commands);
  morvane::commands::register_delegation_commands(commands);
  morvane::commands::register_skill_commands(commands);
  morvane::commands::register_enterprise_commands(commands);
  morvane::commands::register_update_commands(commands, shell_services.updates);
  // The launcher is created once, at registration, and kept in the closure. The workspace commands
  // see only a function that takes a path.
  morvane::commands::register_workspace_commands(
      commands, [launch = morvane::shell::default_uri_launcher()](const std::string& path) {
        return morvane::shell::open_path_with(path, launch);
      });

  const auto configuration = [] {
    const auto& config = morvane::shell::app_config();
    return morvane::app::ProcessConfig{MORVANE_APP_IDENTIFIER, config.version};
  };
  // The return type has no room for an error text, so a failure is logged here and reaches the
  // caller as a null pointer.
  const auto load_window = [&shell_services]() -> std::unique_ptr<morvane::app::WindowShell> {
    auto window = morvane::shell::load_window_shell(shell_services);
    if (!window) {
      morvane::log_line("window", window.error());
      return nullptr;
    }
    return std::move(*window);
  };
  // The table is moved away here, so every registration has to come before this call.
  return morvane::app::run(argc, argv, std::move(commands), configuration, load_window);
}
