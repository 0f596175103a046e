#pragma once

// One page of a DevTools browser, attached over a flat session: navigation,
// element waits and actions by CSS selector, keys and script evaluation.
// Every wait is bounded by the tab's default time-out.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/devtools_browser.hpp"

namespace morvane::platform {

inline constexpr std::string_view kElementWaitTimedOut = "Timed out after {} ms waiting for selector '{}'.";
inline constexpr std::string_view kNavigationTimedOut = "Timed out after {} ms waiting for navigation to {}.";
inline constexpr std::string_view kElementMissing = "No element matches selector '{}'.";
inline constexpr std::string_view kUnknownKey = "Unknown key '{}'.";
inline constexpr std::string_view kEvaluationFailed = "Evaluation failed: {}";

// What a script evaluated to.
struct RemoteValue {
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> description;
  std::optional<nlohmann::json> value;
  std::optional<std::string> object_id;
};

class DevToolsTab {
 public:
  // A new tab at about:blank.
  static std::expected<std::shared_ptr<DevToolsTab>, std::string> open(std::shared_ptr<DevToolsBrowser> browser);

  const std::string& target_id() const { return target_id_; }
  void set_default_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // The token that ends this tab's waits (a stopped run's), until replaced;
  // a navigation it cuts is stopped.
  void set_cancellation(std::optional<async::CancellationToken> cancel) { cancel_ = std::move(cancel); }

  // Navigates and waits until the new document has loaded. The error of a
  // refused navigation is the browser's ("net::ERR_...").
  std::expected<void, std::string> navigate(const std::string& url);
  std::expected<void, std::string> wait_for_selector(const std::string& selector);
  std::expected<void, std::string> scroll_into_view(const std::string& selector);
  std::expected<void, std::string> focus(const std::string& selector);
  // Scrolls the element into view and clicks its midpoint.
  std::expected<void, std::string> click(const std::string& selector);
  // Clicks the element, then types each character.
  std::expected<void, std::string> type(const std::string& selector, const std::string& text);
  // Calls `function_declaration` with the element as `this`, not awaiting it.
  std::expected<void, std::string> call_function_on(const std::string& selector,
                                                    const std::string& function_declaration);
  // A named key ("Enter", "Tab", "ArrowDown", ...) or one character.
  std::expected<void, std::string> press_key(const std::string& key);
  // Evaluates an expression, awaiting a promise result.
  std::expected<RemoteValue, std::string> evaluate(const std::string& expression);
  std::expected<std::string, std::string> title();
  std::expected<std::string, std::string> url();
  // Closes without running the page's unload handlers.
  std::expected<void, std::string> close();

 private:
  DevToolsTab(std::shared_ptr<DevToolsBrowser> browser, std::string target_id, std::string session)
      : browser_(std::move(browser)), target_id_(std::move(target_id)), session_(std::move(session)) {}
  std::expected<nlohmann::json, std::string> call(std::string_view method, nlohmann::json params);
  // Evaluates a script on the element; the element is `e` inside it.
  std::expected<nlohmann::json, std::string> on_element(const std::string& selector, const std::string& body);
  std::expected<nlohmann::json, std::string> target_info();
  bool cancelled() const;

  std::shared_ptr<DevToolsBrowser> browser_;
  std::string target_id_;
  std::string session_;
  std::chrono::milliseconds timeout_{30000};
  std::optional<async::CancellationToken> cancel_;
};

}  // namespace morvane::platform
