#pragma once

// Keeps the headless browser off private networks. Every request of every
// tab is paused before it is sent, checked as command open checks its URL,
// fetched by the program over the guarded, pinned fetch and handed back to
// the browser, or refused. Chromium's own connections (WebSockets, WebRTC)
// go to a proxy port that is bound but never listens, so they cannot leave.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/devtools_browser.hpp"

namespace morvane::web {

class BrowserRequestGuard {
 public:
  // Binds the dead proxy port. The error is the system's text.
  static std::expected<std::shared_ptr<BrowserRequestGuard>, std::string> create();
  ~BrowserRequestGuard();
  BrowserRequestGuard(const BrowserRequestGuard&) = delete;
  BrowserRequestGuard& operator=(const BrowserRequestGuard&) = delete;

  // The command-line flags that send Chromium's own connections to the dead proxy.
  std::vector<std::string> chromium_arguments() const;
  // Hands paused requests to the guard's workers.
  platform::DevToolsEventHandler event_handler();
  // Starts pausing every request of the browser; before its first navigation.
  std::expected<void, std::string> attach(const std::shared_ptr<platform::DevToolsBrowser>& browser);
  // Why the last document request of a frame (a tab's target id for its main
  // frame) was refused, once; nothing when none was.
  std::optional<std::string> take_refusal(const std::string& frame_id);

  struct Core;

 private:
  BrowserRequestGuard(std::shared_ptr<Core> core, int proxy_fd, int proxy_port);
  std::shared_ptr<Core> core_;
  int proxy_fd_ = -1;
  int proxy_port_ = 0;
};

// MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK is exactly "1", "true", "TRUE",
// "yes" or "YES".
bool browser_private_network_allowed();

}  // namespace morvane::web
