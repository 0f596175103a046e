#pragma once

#include <string>
#include <string_view>

namespace morvane::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandlerName = "morvane";

// The script injected into the app's top frame at document start. It gives
// the page `window.__morvane` (invoke, listen, window operations, openUrl)
// and tags every message with `token`, which only this script knows, so
// that a message from any other frame or script is refused.
std::string bridge_script(std::string_view token);

// The script that hands one event to the page's listeners.
std::string event_script(std::string_view event, std::string_view payload_json);

// A fresh random token for one window.
std::string new_bridge_token();

}  // namespace morvane::shell
