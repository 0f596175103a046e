#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/dispatcher.hpp"

namespace morvane::shell {

// What the page may ask of its window besides commands.
class WindowActions {
 public:
  virtual ~WindowActions() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void start_dragging() = 0;
  // Asks the page (event "window-close-requested"); the page decides.
  virtual void request_close() = 0;
  virtual void destroy() = 0;
  // The value of one of the granted window queries; `args` as the page sent them.
  virtual nlohmann::json query(std::string_view name, const nlohmann::json& args) = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  // Closes the window; the program starts again after its orderly shutdown.
  virtual void restart() = 0;
};

// "window-close-requested"
inline constexpr std::string_view kWindowCloseRequested = "window-close-requested";
// The refusal of a message that does not carry the window's bridge token.
inline constexpr std::string_view kBridgeRefused = "Message refused: not from the application's page.";

// Receives the reply text for the page: {"ok":true,"value":...} or
// {"ok":false,"error":...}. Called exactly once, from any thread.
using BridgeReply = std::move_only_function<void(std::string)>;

// Handles one message of the page's bridge, {"token", "cmd", "args"}: the
// program's commands go to the dispatcher; the shell's own ("plugin:...")
// run on `actions` when the window's grant holds them and are otherwise
// refused with "Command {} not allowed by ACL". A message without the
// window's token, or one that cannot be read, is answered with an error and
// nothing runs.
void route_bridge_message(std::string_view message, std::string_view token, app::Dispatcher& dispatcher,
                          WindowActions& actions, BridgeReply reply);

// The reply text of one answer.
std::string bridge_reply_text(const app::Answer& answer);

}  // namespace morvane::shell
