/*
 * Fills a BrowserState with a running browser and its request guard, and supplies the stateless
 * helpers that work on tabs, refs, JSON results and logged URLs. The launch makes up to two
 * attempts through launch_once and writes the state only from one that succeeded, so a failed
 * launch leaves it as it was. Failures come back as text in std::expected. Nothing here takes a
 * lock, so callers must keep two threads from changing one state.
 */
#include "web/browser_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/url_host.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "web/browser_texts.hpp"

namespace morvane::web {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);

struct Launched {
  std::shared_ptr<platform::DevToolsBrowser> browser;
  std::shared_ptr<BrowserRequestGuard> guard;
};

// The guard has to exist before the launch, since its arguments and event handler are inputs to
// it, and has to be attached before the browser is returned, so that no caller can navigate ahead
// of the pausing. When private networks are allowed, guard stays null and the handler is nullptr.
std::expected<Launched, std::string> launch_once(bool sandbox) {
  platform::ChromiumLaunchOptions options;
  options.sandbox = sandbox;
  Launched out;
  if (!browser_private_network_allowed()) {
    auto guard = BrowserRequestGuard::create();
    if (!guard) return std::unexpected(std::move(guard.error()));
    out.guard = std::move(*guard);
    options.extra_arguments = out.guard->chromium_arguments();
  }
  auto browser = platform::DevToolsBrowser::launch(options, out.guard ? out.guard->event_handler() : nullptr);
  if (!browser) return std::unexpected(std::move(browser.error()));
  out.browser = std::move(*browser);
  if (out.guard)
    if (auto attached = out.guard->attach(out.browser); !attached) return std::unexpected(std::move(attached.error()));
  out.browser->set_default_timeout(kDefaultTimeout);
  return out;
}

}  // namespace

std::expected<void, std::string> launch_headless_browser(BrowserState& state) {
  // A repeated call returns here without testing whether the stored browser still responds.
  if (state.browser) return {};
  auto first = launch_once(true);
  if (first) {
    state.browser = std::move(first->browser);
    state.guard = std::move(first->guard);
    state.sandbox_fallback = false;
    log_line("browser", kLaunchedWithSandbox);
    return {};
  }
  log_line("browser", fmt::format(fmt::runtime(kSandboxRetry), first.error()));
  auto fallback = launch_once(false);
  // first is kept until here so that the message can carry both errors, the sandboxed one first.
  if (!fallback) return std::unexpected(fmt::format(fmt::runtime(kLaunchFailed), first.error(), fallback.error()));
  state.browser = std::move(fallback->browser);
  state.guard = std::move(fallback->guard);
  state.sandbox_fallback = true;
  log_line("browser", kLaunchedWithoutSandbox);
  return {};
}

std::expected<void, std::string> check_browser_target(std::string_view address) {
  return check_target_address(address, kBrowserPrivateTargetBlocked);
}

std::expected<std::pair<std::string, std::shared_ptr<platform::DevToolsTab>>, std::string> find_browser_tab(
    const std::optional<std::string>& requested, const BrowserState& state) {
  std::string id;
  // A blank id counts as not given: "  " selects the active tab, while " t1 " looks up "t1".
  if (requested && !trim_unicode_whitespace(*requested).empty()) {
    id = std::string(trim_unicode_whitespace(*requested));
  } else if (state.active_tab_id) {
    id = *state.active_tab_id;
  } else {
    return std::unexpected(std::string(kNoActiveTabOpenFirst));
  }
  const auto found = state.tabs.find(id);
  if (found == state.tabs.end()) return std::unexpected(fmt::format(fmt::runtime(kTabNotFound), id));
  return std::pair{id, found->second};
}

// Escapes ref for a double-quoted CSS string, so that a quote or backslash in it cannot end the
// string early: a"b becomes a\"b. Line breaks become hex escapes whose trailing space ends the
// escape; without it, a newline followed by 1 would read as the single code 1a or similar.
std::string element_ref_selector(std::string_view ref) {
  std::string escaped;
  for (const char c : ref) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else if (c == '\n') escaped += "\\a ";
    else if (c == '\r') escaped += "\\d ";
    else escaped.push_back(c);
  }
  return fmt::format("[data-morvane-ref=\"{}\"]", escaped);
}

void prune_empty_json(nlohmann::json& value) {
  if (value.is_array()) {
    for (auto& item : value) prune_empty_json(item);
    return;
  }
  if (!value.is_object()) return;
  // The keys are copied first because erasing while iterating would invalidate the iterator.
  // Members are pruned before they are tested, so emptiness travels upwards:
  // {"a":{"b":""},"c":[""],"d":0} becomes {"c":[""],"d":0}.
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) keys.push_back(key);
  for (const auto& key : keys) {
    nlohmann::json& member = value[key];
    prune_empty_json(member);
    if (member.is_null() || (member.is_string() && member.get_ref<const std::string&>().empty()) ||
        (member.is_array() && member.empty()) || (member.is_object() && member.empty()))
      value.erase(key);
  }
}

std::string loggable_url(std::string_view url) {
  if (url.empty()) return {};
  auto parts = net::url_parts(url);
  if (!parts) return {};
  // The port is left out as well, so two ports of one host log alike.
  return fmt::format("{}://{}{}", parts->scheme, parts->host, parts->path);
}

}  // namespace morvane::web
