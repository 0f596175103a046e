#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::shell {

// The one window; the page's shell commands are granted to it alone.
inline constexpr std::string_view kMainWindowLabel = "main";

// "Command {} not allowed by ACL", with the command's name.
inline constexpr std::string_view kNotAllowedByAcl = "Command {} not allowed by ACL";

// A command of one of the shell's components: "plugin:<component>|<name>".
struct ShellCommand {
  std::string_view component;
  std::string_view name;
};

// The parts of a "plugin:" command; nothing for a program command.
std::optional<ShellCommand> parse_shell_command(std::string_view command);

// The window queries the page may call.
std::span<const std::string_view> granted_window_queries();

// Whether the page of the window labelled `window_label` may call `command`:
// the window queries and actions, the event subscriptions, the opener's
// open_url and the restart of the process, for the window "main" only.
bool shell_command_allowed(const ShellCommand& command, std::string_view window_label);

// The refusal of a command the grant does not hold.
std::string not_allowed_text(const ShellCommand& command);

}  // namespace morvane::shell
