#pragma once

// The one headless browser of the process and the operations the browser
// commands build on: the launch, the navigation guard, the tab lookup, the
// element ref selector and the pruning of empty JSON members.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/devtools_browser.hpp"
#include "platform/devtools_tab.hpp"
#include "web/browser_request_guard.hpp"

namespace morvane::web {

struct BrowserState {
  std::optional<std::string> active_tab_id;
  std::unordered_map<std::string, std::shared_ptr<platform::DevToolsTab>> tabs;
  std::shared_ptr<platform::DevToolsBrowser> browser;
  std::uint64_t next_tab_number = 1;
  bool sandbox_fallback = false;
  // Set at launch unless the private-network switch was on.
  std::shared_ptr<BrowserRequestGuard> guard;
};

// Starts the browser unless one is there: with the sandbox, then once
// without it. The error names what went wrong.
std::expected<void, std::string> launch_headless_browser(BrowserState& state);

// One numeric address (IPv4, or IPv6 without brackets).
std::expected<void, std::string> check_browser_target(std::string_view address);

// The named tab (trimmed) or the active one.
std::expected<std::pair<std::string, std::shared_ptr<platform::DevToolsTab>>, std::string> find_browser_tab(
    const std::optional<std::string>& requested, const BrowserState& state);

std::string element_ref_selector(std::string_view ref);

// Removes, depth first, object members that are null or an empty text,
// array or object; array elements stay.
void prune_empty_json(nlohmann::json& value);

// scheme://host/path of a URL, for diagnostic lines (queries may carry
// tokens); empty when it does not parse.
std::string loggable_url(std::string_view url);

}  // namespace morvane::web
