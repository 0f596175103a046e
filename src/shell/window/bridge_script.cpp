/*
 * Builds the JavaScript that links the page to the shell, and the token that marks the page's
 * messages. new_bridge_token makes the token, bridge_script writes it into the injected script,
 * and event_script makes a call to the delivery function which that script defines. An event
 * script therefore reaches listeners only in a page where the bridge script has run.
 */
#include "shell/window/bridge_script.hpp"

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "utils/hex.hpp"
#include "utils/secure_random.hpp"

namespace morvane::shell {

namespace {

// The guard at the top keeps the script out of subframes and from installing itself twice. Both
// window properties are defined without write access, so page code cannot replace them. The
// delivery function walks a copy of the handler set, so a handler may unsubscribe while it runs,
// and one that throws does not stop the others.
constexpr std::string_view kScript = R"JS((() => {
  if (window.top !== window || window.__morvane) return;
  const handler = window.webkit.messageHandlers.morvane;
  const token = @TOKEN@;
  const listeners = new Map();
  const call = (cmd, args) =>
    handler.postMessage(JSON.stringify({ token, cmd, args })).then((reply) => {
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const nothing = () => undefined;
  const windowOp = (op) => () => call("plugin:window|" + op, {}).then(nothing);
  // Answers whether anyone listened, so that the shell can tell a page
  // that decides on closing from one that cannot.
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers || handlers.size === 0) return false;
    for (const handle of [...handlers]) {
      try {
        handle(payload);
      } catch (error) {
        console.error(error);
      }
    }
    return true;
  };
  const bridge = Object.freeze({
    invoke: (cmd, args) => call(String(cmd), args === undefined ? {} : args),
    listen: (event, handle) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handle(payload);
      listeners.get(name).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers) handlers.delete(entry);
      });
    },
    window: Object.freeze({
      minimize: windowOp("minimize"),
      toggleMaximize: windowOp("toggle_maximize"),
      isMaximized: () => call("plugin:window|is_maximized", {}),
      startDragging: windowOp("start_dragging"),
      close: windowOp("close"),
      destroy: windowOp("destroy"),
    }),
    openUrl: (url) => call("plugin:opener|open_url", { url: String(url) }).then(nothing),
    process: Object.freeze({ restart: () => call("plugin:process|restart", {}).then(nothing) }),
  });
  Object.defineProperty(window, "__morvane_event", { value: deliver });
  Object.defineProperty(window, "__morvane", { value: bridge, enumerable: true });
  // Links meant for a new window go to the system's opener, not a new view.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    const url = new URL(link.href, document.baseURI);
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    bridge.openUrl(url.href).catch((error) => console.error(error));
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string script(kScript);
  // The placeholder stands bare in the script and dump() supplies the quotes, so the token ab12 is
  // written as "ab12". The 7 below is the placeholder's length.
  const std::string quoted = nlohmann::json(std::string(token)).dump();
  script.replace(script.find("@TOKEN@"), 7, quoted);
  return script;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The payload goes in as it is and must be JSON text. The expression's value is the delivery
  // function's true or false, or undefined where the bridge is not installed; closing the window
  // relies on that.
  return "window.__morvane_event && window.__morvane_event(" + nlohmann::json(std::string(event)).dump() + ", " +
         std::string(payload_json) + ");";
}

std::string new_bridge_token() {
  // 24 bytes are 192 random bits.
  std::array<std::uint8_t, 24> bytes{};
  fill_secure_random(bytes);
  return lower_hex(bytes);
}

}  // namespace morvane::shell
