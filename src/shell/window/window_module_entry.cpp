// The entry point the program looks up after loading the window module.

#include "shell/asset_table_data.hpp"
#include "shell/window/gtk_window_shell.hpp"
#include "shell/window_module.hpp"

extern "C" __attribute__((visibility("default"))) morvane::app::WindowShell* morvane_window_shell_new(
    const morvane::shell::ShellServices* services) {
  static_assert(std::is_same_v<decltype(&morvane_window_shell_new), morvane::shell::WindowModuleEntry>);
  return new morvane::shell::GtkWindowShell(
      morvane::shell::WindowShellOptions{morvane::shell::frontend_asset_data(), *services});
}
