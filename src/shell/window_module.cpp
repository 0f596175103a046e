/*
 * Loads the window module, casts the address of its entry point to the declared function type and
 * hands the new shell to a unique_ptr.
 */
#include "shell/window_module.hpp"

#include "utils/program_module.hpp"

namespace morvane::shell {

std::expected<std::unique_ptr<app::WindowShell>, std::string> load_window_shell(const ShellServices& services) {
  auto entry = load_program_module(kWindowModuleFileName, kWindowModuleEntry);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return std::unique_ptr<app::WindowShell>(reinterpret_cast<WindowModuleEntry>(*entry)(&services));
}

}  // namespace morvane::shell
