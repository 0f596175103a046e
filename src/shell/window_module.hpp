#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/process_entry.hpp"
#include "shell/shell_commands.hpp"

namespace morvane::shell {

// The window shell's module, installed and built beside the program like
// the PDF engine; only a program that opens a window loads it, so that the
// headless shell maps no toolkit or web engine library.
inline constexpr const char* kWindowModuleFileName = "libmorvane_window.so";

// Its one entry point: a new window shell sharing `services` with the
// shell's commands.
inline constexpr const char* kWindowModuleEntry = "morvane_window_shell_new";
using WindowModuleEntry = app::WindowShell* (*)(const ShellServices* services);

// Loads the module from the installation folder (never from a search path)
// and makes a window shell; the error says which file failed and why.
std::expected<std::unique_ptr<app::WindowShell>, std::string> load_window_shell(const ShellServices& services);

}  // namespace morvane::shell
