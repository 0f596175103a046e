/*
 * Decides which shell commands a page may call. A command string is split into component and name,
 * then checked against fixed lists, and a refusal gets its text from the same name.
 */
#include "shell/window/shell_permissions.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace morvane::shell {

namespace {

// The count must equal the names listed: spare elements would be empty names, and "plugin:window|"
// would then match one.
constexpr std::array<std::string_view, 28> kWindowQueries = {
    "activity_name",   "available_monitors", "current_monitor",          "cursor_position", "get_all_windows",
    "inner_position",  "inner_size",         "is_always_on_top",         "is_closable",     "is_decorated",
    "is_enabled",      "is_focused",         "is_fullscreen",            "is_maximizable",  "is_maximized",
    "is_minimizable",  "is_minimized",       "is_resizable",             "is_visible",      "monitor_from_point",
    "outer_position",  "outer_size",         "primary_monitor",          "scale_factor",    "scene_identifier",
    "theme",           "title",              "internal_toggle_maximize",
};

constexpr std::array<std::string_view, 5> kWindowActions = {"minimize", "toggle_maximize", "start_dragging", "close",
                                                            "destroy"};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// "plugin:window|title" gives component "window" and name "title"; without a bar, "plugin:window"
// gives an empty component, which no grant matches. Both parts are views into the caller's text,
// which must outlive them.
std::optional<ShellCommand> parse_shell_command(std::string_view command) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!command.starts_with(kPrefix)) return std::nullopt;
  command.remove_prefix(kPrefix.size());
  const auto bar = command.find('|');
  if (bar == std::string_view::npos) return ShellCommand{{}, command};
  return ShellCommand{command.substr(0, bar), command.substr(bar + 1)};
}

std::span<const std::string_view> granted_window_queries() { return kWindowQueries; }

// The label is tested first, so another window gets nothing. An unlisted component falls through
// to a refusal, so a new one needs its own line here.
bool shell_command_allowed(const ShellCommand& command, std::string_view window_label) {
  if (window_label != kMainWindowLabel) return false;
  if (command.component == "window") return contains(kWindowQueries, command.name) || contains(kWindowActions, command.name);
  if (command.component == "event") return command.name == "listen" || command.name == "unlisten";
  if (command.component == "opener") return command.name == "open_url";
  if (command.component == "process") return command.name == "restart";
  return false;
}

std::string not_allowed_text(const ShellCommand& command) {
  return fmt::format(fmt::runtime(kNotAllowedByAcl), command.name);
}

}  // namespace morvane::shell
