#pragma once

// A headless Chromium driven over its DevTools pipe: the browser reads
// NUL-ended JSON messages on fd 3 and writes them on fd 4, so no debugging
// port is ever opened. Each launch gets a fresh 0700 profile that goes with
// the browser; the browser runs in its own process group and dies with the
// program. The last reference to the handle ends the browser.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/async/cancellation_token.hpp"

namespace morvane::platform {

inline constexpr std::string_view kChromiumNotInstalled = "Chromium is not installed (no chromium on PATH).";
inline constexpr std::string_view kChromiumExited = "Chromium exited before its DevTools pipe answered: {}";
inline constexpr std::string_view kBrowserConnectionClosed = "Browser connection closed.";
inline constexpr std::string_view kBrowserCallTimedOut = "Timed out after {} ms waiting for {}.";
inline constexpr std::string_view kIdleBrowserTimeout = "idle browser time-out";
inline constexpr std::string_view kBrowserCallCancelled = "operation.cancelled: browser command cancelled";

struct ChromiumLaunchOptions {
  bool sandbox = true;
  int window_width = 1280;
  int window_height = 800;
  // Time without a message either way after which the browser is ended.
  std::chrono::seconds idle_timeout{600};
  std::vector<std::string> extra_arguments;
};

// (method, params, session id or empty). Runs on the reader thread: it must
// not call back into the browser and wait.
using DevToolsEventHandler =
    std::function<void(const std::string& method, const nlohmann::json& params, const std::string& session)>;

class DevToolsBrowser {
 public:
  // Starts Chromium and waits for its first answer. `on_event` sees every
  // event from the first one on. The error is a display text.
  static std::expected<std::shared_ptr<DevToolsBrowser>, std::string> launch(const ChromiumLaunchOptions& options,
                                                                             DevToolsEventHandler on_event);

  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // One command; the answer's "result" or the protocol's error message.
  // A zero timeout takes the default time-out; `cancel` ends the wait with
  // kBrowserCallCancelled (the answer, when it comes, is dropped).
  std::expected<nlohmann::json, std::string> call(std::string_view method, nlohmann::json params,
                                                  std::string_view session = {},
                                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                                  const async::CancellationToken* cancel = nullptr);

  void set_default_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds default_timeout() const;

  bool connected() const;
  pid_t pid() const;
  const std::filesystem::path& profile_folder() const;

  struct Core;

 private:
  explicit DevToolsBrowser(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace morvane::platform
