/*
 * Runs the commands of a browser tool against one headless browser that the whole process shares.
 * run_browser_command takes the command's name, locks the shared state and hands over to
 * run_command, which ties the tabs to the caller's cancellation and picks the handler. Handlers
 * that act on a page find the tab, wait for the element if one is named, act, and answer with a
 * new snapshot. Tabs outlive the command that opened them and are found again by id, or through
 * the active tab. Failures come back as text; an exception shuts the browser to later commands.
 */
#include "web/browser_commands.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/url_host.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "web/browser_page.hpp"
#include "web/browser_state.hpp"
#include "web/browser_texts.hpp"
#include "web/browser_tool_definition.hpp"
#include "web/fetch_target_guard.hpp"

namespace morvane::web {
namespace {

using Outcome = std::expected<nlohmann::json, std::string>;

// The default timeout given to each tab that open creates.
constexpr auto kTabTimeout = std::chrono::seconds(30);
// Setting a value from script raises no events, so input and change are sent by hand for pages
// that listen to them. An element without a value, such as an editable block, has its text emptied
// instead.
constexpr std::string_view kClearFunction =
    "function() { if ('value' in this) { this.value = ''; this.dispatchEvent(new Event('input', {bubbles: true})); "
    "this.dispatchEvent(new Event('change', {bubbles: true})); } else { this.textContent = ''; } }";

// The mutex guards both other fields. Once poisoned is set, nothing here clears it, so each later
// command is refused, stop included.
struct SharedBrowser {
  std::mutex mutex;
  bool poisoned = false;
  BrowserState state;
};

SharedBrowser& shared_browser() {
  // Built on first use, which the language makes safe between threads, and kept until the process
  // ends.
  static SharedBrowser shared;
  return shared;
}

// A tabId that is missing or not a string counts as not given. Blank text is passed on as it is.
std::optional<std::string> tab_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find("tabId");
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only the JSON value true counts; the string "true" and the number 1 do not.
bool is_true(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return false;
  const auto found = arguments.find(name);
  return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

// Reports without launching anything, so it also answers when no browser runs. A title or URL that
// the tab fails to give is shown as empty text instead of failing the command.
Outcome status(BrowserState& state) {
  nlohmann::json structured = {
      {"ok", true},
      {"command", "status"},
      {"running", static_cast<bool>(state.browser)},
      {"activeTabId", state.active_tab_id ? nlohmann::json(*state.active_tab_id) : nlohmann::json()},
      {"tabCount", state.tabs.size()},
      {"activeTab", nullptr}};
  if (state.active_tab_id)
    if (const auto found = state.tabs.find(*state.active_tab_id); found != state.tabs.end()) {
      auto title = found->second->title();
      auto url = found->second->url();
      structured["activeTab"] = {
          {"tabId", found->first}, {"title", title ? *title : std::string()}, {"url", url ? *url : std::string()}};
    }
  prune_empty_json(structured);
  // The pattern is not checked at compile time because of fmt::runtime, so its placeholders must
  // match these three values in this order: running, tab count, active tab.
  std::string text = fmt::format(fmt::runtime(kStatusText), state.browser ? "true" : "false", state.tabs.size(),
                                 state.active_tab_id.value_or("none"));
  return browser_result_json("status", std::move(text), std::move(structured));
}

// Steps before anything starts: the URL, its scheme and, unless the switch
// is on, where it leads.
std::expected<std::string, std::string> checked_open_url(const nlohmann::json& arguments) {
  auto url = required_browser_arg(arguments, "url");
  if (!url) return url;
  auto normalised = net::resolve_url(*url, *url);
  if (!normalised) return std::unexpected(std::move(normalised.error()));
  auto parts = net::url_parts(*normalised);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Tested on the resolved URL, so file: and other schemes are refused before the target check and
  // before a browser is launched.
  if (parts->scheme != "http" && parts->scheme != "https") return std::unexpected(std::string(kBrowserOnlyHttp));
  if (!browser_private_network_allowed())
    if (auto target = check_fetch_target(*parts, kBrowserGuardTexts); !target)
      return std::unexpected(std::move(target.error()));
  return normalised;
}

// Every tab's waits end with the command's run, and with no other.
class TabCancellation {
 public:
  // Reaches only the tabs that exist now; a null pointer clears their cancellation. A tab that
  // open creates later is not covered, which is why open is handed the token and sets it itself.
  TabCancellation(BrowserState& state, const async::CancellationToken* cancel) : state_(state) {
    if (cancel != nullptr) cancel_ = *cancel;
    apply(cancel_);
  }
  // Runs on each way out, exceptions included, and goes over the tabs held at that moment: one
  // just opened is cleared too, one just closed is no longer there.
  ~TabCancellation() { apply(std::nullopt); }
  TabCancellation(const TabCancellation&) = delete;
  TabCancellation& operator=(const TabCancellation&) = delete;
  const std::optional<async::CancellationToken>& token() const { return cancel_; }

 private:
  void apply(const std::optional<async::CancellationToken>& cancel) {
    for (auto& [id, tab] : state_.tabs) tab->set_cancellation(cancel);
  }
  // Must outlive this object. stop assigns a new value to the same state, so the reference stays
  // good.
  BrowserState& state_;
  std::optional<async::CancellationToken> cancel_;
};

Outcome open(BrowserState& state, const nlohmann::json& arguments,
             const std::optional<async::CancellationToken>& cancel) {
  // Checked first, so that a refused URL does not start a browser.
  auto url = checked_open_url(arguments);
  if (!url) return std::unexpected(std::move(url.error()));
  if (auto launched = launch_headless_browser(state); !launched) return std::unexpected(std::move(launched.error()));
  if (!state.browser) return std::unexpected(std::string(kBrowserNotAvailable));
  auto tab = platform::DevToolsTab::open(state.browser);
  if (!tab) return std::unexpected(std::move(tab.error()));
  (*tab)->set_default_timeout(kTabTimeout);
  (*tab)->set_cancellation(cancel);
  // Throws away any refusal already noted for this tab, so that the one read after navigating
  // belongs to this navigation.
  if (state.guard) (void)state.guard->take_refusal((*tab)->target_id());
  // The result is held back, not tested at once, because the guard's reason comes first if there
  // is one.
  auto navigated = (*tab)->navigate(*url);
  // A refused main-frame request, or a refused redirect of it, fails the
  // open with the guard's reason rather than the browser's error page.
  if (state.guard)
    if (auto refusal = state.guard->take_refusal((*tab)->target_id())) {
      (void)(*tab)->close();
      return std::unexpected(std::move(*refusal));
    }
  if (!navigated) {
    (void)(*tab)->close();
    return std::unexpected(std::move(navigated.error()));
  }
  // A number is used up only once navigation has succeeded. The tabs that failed above were closed
  // and never entered in the map.
  const std::string id = fmt::format("t{}", state.next_tab_number++);
  state.tabs[id] = *tab;
  state.active_tab_id = id;
  const BrowserOutputOptions options = browser_output_options(arguments, BrowserOutputKind::snapshot);
  // The tab is already listed and active here, so if the snapshot fails it stays open and a later
  // command can still use it.
  auto snapshot = browser_snapshot(**tab, options);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  log_line("browser", fmt::format("opened tab_id={} title={} url={}", id, snapshot->value("title", std::string()),
                                  loggable_url(snapshot->value("url", std::string()))));
  return read_browser_page("open", id, *snapshot, std::nullopt, state, options);
}

// The common ending of click, type and press: the caller sees the page as it stands after the
// action and the wait that follows it.
Outcome snapshot_after(std::string_view command, BrowserState& state, const std::string& id, platform::DevToolsTab& tab,
                       const nlohmann::json& arguments) {
  wait_after_action(arguments);
  const BrowserOutputOptions options = browser_output_options(arguments, BrowserOutputKind::snapshot);
  auto snapshot = browser_snapshot(tab, options);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return read_browser_page(command, id, *snapshot, std::nullopt, state, options);
}

std::expected<std::string, std::string> wait_for_ref(platform::DevToolsTab& tab, const std::string& ref) {
  const std::string selector = element_ref_selector(ref);
  // The message carries both the ref and the error of the wait, in that order. On success the
  // selector is returned, so that the caller acts on the very one that was waited for.
  if (auto found = tab.wait_for_selector(selector); !found)
    return std::unexpected(fmt::format(fmt::runtime(kStaleRef), ref, found.error()));
  return selector;
}

Outcome click(BrowserState& state, const nlohmann::json& arguments) {
  // Arguments are checked before the tab is looked up, so a missing ref is reported even when no
  // tab is open.
  auto ref = required_browser_arg(arguments, "ref");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto tab = find_browser_tab(tab_argument(arguments), state);
  if (!tab) return std::unexpected(std::move(tab.error()));
  auto selector = wait_for_ref(*tab->second, *ref);
  if (!selector) return std::unexpected(std::move(selector.error()));
  // The element is scrolled into view before the click, and a failure here stops the command with
  // no click made.
  if (auto done = tab->second->scroll_into_view(*selector); !done) return std::unexpected(std::move(done.error()));
  if (auto done = tab->second->click(*selector); !done) return std::unexpected(std::move(done.error()));
  return snapshot_after("click", state, tab->first, *tab->second, arguments);
}

Outcome type(BrowserState& state, const nlohmann::json& arguments) {
  auto ref = required_browser_arg(arguments, "ref");
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto text = required_browser_arg(arguments, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  auto tab = find_browser_tab(tab_argument(arguments), state);
  if (!tab) return std::unexpected(std::move(tab.error()));
  platform::DevToolsTab& page = *tab->second;
  auto selector = wait_for_ref(page, *ref);
  if (!selector) return std::unexpected(std::move(selector.error()));
  // Stops at the first step that fails and does not undo earlier ones: if typing fails after
  // clear, the field stays empty.
  const auto steps = [&]() -> std::expected<void, std::string> {
    if (auto done = page.scroll_into_view(*selector); !done) return done;
    if (auto done = page.focus(*selector); !done) return done;
    if (is_true(arguments, "clear"))
      if (auto done = page.call_function_on(*selector, std::string(kClearFunction)); !done) return done;
    if (auto done = page.type(*selector, *text); !done) return done;
    // Enter is pressed last, after the whole text has been typed, and only for submit set to true.
    if (is_true(arguments, "submit"))
      if (auto done = page.press_key("Enter"); !done) return done;
    return {};
  };
  if (auto done = steps(); !done) return std::unexpected(std::move(done.error()));
  return snapshot_after("type", state, tab->first, page, arguments);
}

Outcome press(BrowserState& state, const nlohmann::json& arguments) {
  // The key's name comes in the same "text" argument that type uses for its text. No ref is asked
  // for, as the key goes to the page and not to a chosen element.
  auto key = required_browser_arg(arguments, "text");
  if (!key) return std::unexpected(std::move(key.error()));
  auto tab = find_browser_tab(tab_argument(arguments), state);
  if (!tab) return std::unexpected(std::move(tab.error()));
  if (auto done = tab->second->press_key(*key); !done) return std::unexpected(std::move(done.error()));
  return snapshot_after("press", state, tab->first, *tab->second, arguments);
}

Outcome close(BrowserState& state, const nlohmann::json& arguments) {
  std::string id;
  // A blank tabId counts as not given and falls back to the active tab. Only when there is none of
  // those either does the command fail.
  if (const auto requested = tab_argument(arguments); requested && !trim_unicode_whitespace(*requested).empty())
    id = std::string(trim_unicode_whitespace(*requested));
  else if (state.active_tab_id)
    id = *state.active_tab_id;
  else
    return std::unexpected(std::string(kNoActiveTab));
  // An id that matches no tab is not an error, so closing the same tab twice succeeds both times.
  // The tab leaves the map even if the browser fails to close it.
  if (const auto found = state.tabs.find(id); found != state.tabs.end()) {
    (void)found->second->close();
    state.tabs.erase(found);
  }
  // The active tab changes only if it was the one closed; the first entry left in the map takes
  // its place, or none.
  if (state.active_tab_id == id)
    state.active_tab_id =
        state.tabs.empty() ? std::nullopt : std::optional<std::string>(state.tabs.begin()->first);
  nlohmann::json structured = {
      {"ok", true},
      {"command", "close"},
      {"closedTabId", id},
      {"activeTabId", state.active_tab_id ? nlohmann::json(*state.active_tab_id) : nlohmann::json()}};
  return browser_result_json("close", fmt::format(fmt::runtime(kClosedTab), id), std::move(structured));
}

Outcome stop(BrowserState& state) {
  // Replacing the whole state drops the browser, the tabs, the active id, the guard and the tab
  // counter together, so none of them can outlast the others.
  state = BrowserState{};
  return browser_result_json("stop", std::string(kStoppedBrowser),
                             {{"ok", true}, {"command", "stop"}, {"running", false}});
}

Outcome run_command(BrowserState& state, const std::string& command, const nlohmann::json& arguments,
                    const async::CancellationToken* cancel) {
  // Made before any handler runs and kept until the result is built, so the waits of all handlers
  // obey this caller's token.
  const TabCancellation scope(state, cancel);
  if (command == "status") return status(state);
  if (command == "open") return open(state, arguments, scope.token());
  if (command == "read" || command == "snapshot") {
    auto tab = find_browser_tab(tab_argument(arguments), state);
    if (!tab) return std::unexpected(std::move(tab.error()));
    const bool read = command == "read";
    const BrowserOutputOptions options =
        browser_output_options(arguments, read ? BrowserOutputKind::read : BrowserOutputKind::snapshot);
    auto page = read ? browser_read(*tab->second, arguments, options) : browser_snapshot(*tab->second, options);
    if (!page) return std::unexpected(std::move(page.error()));
    // The same page value goes into a different place for each command: a snapshot is the third
    // argument, the result of a read the fourth, and the other one stays empty.
    return read ? read_browser_page("read", tab->first, std::nullopt, *page, state, options)
                : read_browser_page("snapshot", tab->first, *page, std::nullopt, state, options);
  }
  if (command == "click") return click(state, arguments);
  if (command == "type") return type(state, arguments);
  if (command == "press") return press(state, arguments);
  if (command == "close") return close(state, arguments);
  if (command == "stop") return stop(state);
  return std::unexpected(std::string(kBrowserUnknownCommand));
}

}  // namespace

// A missing command is reported, and the log line written, before the lock is taken, so a command
// that has to wait for another already shows in the log.
std::expected<nlohmann::json, std::string> run_browser_command(const nlohmann::json& arguments,
                                                               const async::CancellationToken* cancel) {
  auto command = required_browser_arg(arguments, "command");
  if (!command) return std::unexpected(std::move(command.error()));
  log_line("browser", fmt::format("command={} tab_id={} ref={} url={}", *command, browser_text_arg(arguments, "tabId"),
                                  browser_text_arg(arguments, "ref"), loggable_url(browser_text_arg(arguments, "url"))));
  SharedBrowser& shared = shared_browser();
  // Held for the whole command, page waits included, so commands run one at a time and a slow page
  // holds up the next caller.
  std::lock_guard lock(shared.mutex);
  if (shared.poisoned) return std::unexpected(std::string(kBrowserLockPoisoned));
  // Failures returned as text pass through here and leave the browser usable; only an exception
  // marks it poisoned. The mark is set while the lock is still held, and the exception then goes
  // on to the caller.
  try {
    return run_command(shared.state, *command, arguments, cancel);
  } catch (...) {
    // A fault in the middle of a command leaves the state unknown.
    shared.poisoned = true;
    throw;
  }
}

}  // namespace morvane::web
