/*
 * Drives one page of the browser: it creates and attaches a target, then sends commands under that
 * target's session id. Page actions build on each other: evaluate() runs a script, on_element()
 * wraps a script around a selector, and clicking, focusing and waiting use on_element(). Mouse and
 * keyboard input goes out as protocol input events instead of script calls. Waiting is done by
 * polling against a deadline taken from the tab's time-out. Most commands also obey the tab's
 * cancellation token, if one is set, while the target queries and closing do not.
 */
#include "platform/devtools_tab.hpp"

#include <algorithm>
#include <array>
#include <vector>
#include <thread>

#include <fmt/format.h>

namespace morvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between two looks at the page in navigate() and wait_for_selector().
constexpr auto kPoll = std::chrono::milliseconds(50);

// An empty `text` marks a key that types no character; press_key() then sends a different event
// type.
struct NamedKey {
  std::string_view name;
  std::string_view code;
  int key_code;
  std::string_view text;
};

// The space bar is listed twice so that both "Space" and " " find it.
constexpr std::array<NamedKey, 17> kNamedKeys{{
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Space", "Space", 32, " "},
    {" ", "Space", 32, " "},
    {"Insert", "Insert", 45, ""},
    {"F5", "F5", 116, ""},
}};

// The UTF-8 sequences of a text, one per character.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 (as in "é") means 2 bytes, 0xE2 (as in "€") means 3. At
    // the end of the text substr cuts a short sequence, and the loop still ends.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

// Prefers the description of the thrown object, which for an Error holds its message, over the
// general text beside it.
std::string exception_text(const nlohmann::json& details) {
  const nlohmann::json exception = details.value("exception", nlohmann::json::object());
  if (exception.contains("description") && exception["description"].is_string())
    return exception["description"].get<std::string>();
  return details.value("text", std::string("exception"));
}

}  // namespace

// Two steps, create and attach; if the second fails, the new target is closed so that no page
// without an owner stays behind. The tab starts with a copy of the browser's default time-out.
std::expected<std::shared_ptr<DevToolsTab>, std::string> DevToolsTab::open(std::shared_ptr<DevToolsBrowser> browser) {
  auto created = browser->call("Target.createTarget", {{"url", "about:blank"}});
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string target = created->value("targetId", std::string());
  // With `flatten`, the tab's messages travel over the same pipe and are told apart by their
  // session id.
  auto attached = browser->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) {
    (void)browser->call("Target.closeTarget", {{"targetId", target}});
    return std::unexpected(std::move(attached.error()));
  }
  std::shared_ptr<DevToolsTab> tab(new DevToolsTab(browser, target, attached->value("sessionId", std::string())));
  tab->timeout_ = browser->default_timeout();
  return tab;
}

// Adds the tab's session, time-out and cancellation token to a command.
std::expected<nlohmann::json, std::string> DevToolsTab::call(std::string_view method, nlohmann::json params) {
  return browser_->call(method, std::move(params), session_, timeout_, cancel_ ? &*cancel_ : nullptr);
}

bool DevToolsTab::cancelled() const { return cancel_ && cancel_->is_cancelled(); }

// Returns once the document reports "complete". The deadline is taken before the first command, so
// the time that command needs counts too.
std::expected<void, std::string> DevToolsTab::navigate(const std::string& url) {
  const auto deadline = Clock::now() + timeout_;
  auto navigated = call("Page.navigate", {{"url", url}});
  // A stopped run leaves no page loading behind it.
  const auto stop_loading = [&] {
    (void)browser_->call("Page.stopLoading", nlohmann::json::object(), session_, std::chrono::seconds(1));
    return std::unexpected(std::string(kBrowserCallCancelled));
  };
  // Tested before the error, because a cancelled command also comes back as one and the page would
  // go on loading. The stop command is sent without the token, which is already cancelled and
  // would end it at once, and is limited to one second.
  if (cancelled()) return stop_loading();
  if (!navigated) return std::unexpected(std::move(navigated.error()));
  // A load that fails, for instance on an unknown host, is still an answered command; the reason
  // is in `errorText`.
  if (const auto error = navigated->value("errorText", std::string()); !error.empty())
    return std::unexpected(error);
  while (true) {
    auto state = evaluate("document.readyState");
    if (cancelled()) return stop_loading();
    // A failed evaluation only leads to another try, since a script can be interrupted while the
    // old page is replaced by the new one.
    if (state && state->value && *state->value == "complete") return {};
    if (Clock::now() >= deadline)
      return std::unexpected(fmt::format(fmt::runtime(kNavigationTimedOut), timeout_.count(), url));
    std::this_thread::sleep_for(kPoll);
  }
}

// Waits for a promise to settle and asks for the result as JSON instead of a reference to an
// object in the page.
std::expected<RemoteValue, std::string> DevToolsTab::evaluate(const std::string& expression) {
  auto answer = call("Runtime.evaluate",
                     {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A script that throws is a successful command for the protocol, so the exception has to be
  // looked for here.
  if (answer->contains("exceptionDetails"))
    return std::unexpected(fmt::format(fmt::runtime(kEvaluationFailed), exception_text((*answer)["exceptionDetails"])));
  const nlohmann::json result = answer->value("result", nlohmann::json::object());
  RemoteValue value;
  value.type = result.value("type", std::string());
  if (result.contains("subtype") && result["subtype"].is_string()) value.subtype = result["subtype"].get<std::string>();
  if (result.contains("description") && result["description"].is_string())
    value.description = result["description"].get<std::string>();
  // Left unset when the answer has no value, as for `undefined`, which keeps it apart from a JSON
  // null.
  if (result.contains("value")) value.value = result["value"];
  if (result.contains("objectId") && result["objectId"].is_string())
    value.object_id = result["objectId"].get<std::string>();
  return value;
}

// Runs `body` with the matched element as `e` and returns what it returns. `body` is inserted as
// it is, so it must be complete statements. Its result must not use the key `missing`, which
// reports that nothing matched.
std::expected<nlohmann::json, std::string> DevToolsTab::on_element(const std::string& selector,
                                                                   const std::string& body) {
  // Dumping the selector as JSON gives a quoted script string: a[href="x"] becomes
  // "a[href=\"x\"]", so its quotes cannot end the string early.
  const std::string script =
      fmt::format("(() => {{ const e = document.querySelector({}); if (!e) return {{missing: true}}; {} }})()",
                  nlohmann::json(selector).dump(), body);
  auto value = evaluate(script);
  if (!value) return std::unexpected(std::move(value.error()));
  // A body that returns nothing gives a JSON null here, not an error.
  const nlohmann::json result = value->value.value_or(nlohmann::json());
  if (result.is_object() && result.value("missing", false))
    return std::unexpected(fmt::format(fmt::runtime(kElementMissing), selector));
  return result;
}

// The selector is tried at least once, even with a time-out of zero. A missing element leads to
// another try until the deadline.
std::expected<void, std::string> DevToolsTab::wait_for_selector(const std::string& selector) {
  const auto deadline = Clock::now() + timeout_;
  while (true) {
    auto found = on_element(selector, "return true;");
    if (found) return {};
    if (cancelled()) return std::unexpected(std::string(kBrowserCallCancelled));
    // A selector the page cannot parse never starts to match.
    if (found.error().starts_with(fmt::format(fmt::runtime(kEvaluationFailed), ""))) return std::unexpected(found.error());
    if (Clock::now() >= deadline)
      return std::unexpected(fmt::format(fmt::runtime(kElementWaitTimedOut), timeout_.count(), selector));
    std::this_thread::sleep_for(kPoll);
  }
}

std::expected<void, std::string> DevToolsTab::scroll_into_view(const std::string& selector) {
  auto done = on_element(selector, "e.scrollIntoView({block: 'center', inline: 'center'}); return true;");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, std::string> DevToolsTab::focus(const std::string& selector) {
  auto done = on_element(selector, "e.focus(); return true;");
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Scrolling and measuring happen in one script, so the box is the one after the scroll. Its
// coordinates are relative to the viewport, as the mouse events expect: left 100 and width 50 give
// x 125.
std::expected<void, std::string> DevToolsTab::click(const std::string& selector) {
  auto box = on_element(selector,
                        "e.scrollIntoView({block: 'center', inline: 'center'}); const r = e.getBoundingClientRect(); "
                        "return {x: r.left + r.width / 2, y: r.top + r.height / 2};");
  if (!box) return std::unexpected(std::move(box.error()));
  const double x = box->value("x", 0.0);
  const double y = box->value("y", 0.0);
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    nlohmann::json event = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}};
    // Press and release need a count of 1 for the page to see a click; a move has none.
    if (std::string_view(type) != "mouseMoved") event["clickCount"] = 1;
    auto sent = call("Input.dispatchMouseEvent", std::move(event));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  return {};
}

// The click gives the element the focus, and the keys then go to whatever has it. The first
// failure ends the typing, with the earlier characters already entered.
std::expected<void, std::string> DevToolsTab::type(const std::string& selector, const std::string& text) {
  if (auto clicked = click(selector); !clicked) return clicked;
  for (const auto& character : characters(text)) {
    // Line breaks go out as the Enter key, so the page gets its key code and can react to it.
    if (character == "\n" || character == "\r") {
      if (auto pressed = press_key("Enter"); !pressed) return pressed;
      continue;
    }
    auto down = call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", character}, {"text", character}});
    if (!down) return std::unexpected(std::move(down.error()));
    auto up = call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", character}});
    if (!up) return std::unexpected(std::move(up.error()));
  }
  return {};
}

// The element becomes `this` in the function, which therefore has to be a `function`, not an arrow
// function. Its return value is dropped, and a promise it returns is not awaited.
std::expected<void, std::string> DevToolsTab::call_function_on(const std::string& selector,
                                                                const std::string& function_declaration) {
  auto done = on_element(selector, fmt::format("({}).call(e); return true;", function_declaration));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Accepts a name from kNamedKeys or a single character; other input is refused before an event is
// sent.
std::expected<void, std::string> DevToolsTab::press_key(const std::string& key) {
  nlohmann::json down = {{"type", "keyDown"}, {"key", key}};
  nlohmann::json up = {{"type", "keyUp"}, {"key", key}};
  const auto named = std::ranges::find(kNamedKeys, std::string_view(key), &NamedKey::name);
  if (named != kNamedKeys.end()) {
    for (nlohmann::json* event : {&down, &up}) {
      (*event)["key"] = named->name == " " || named->name == "Space" ? " " : named->name;
      (*event)["code"] = named->code;
      (*event)["windowsVirtualKeyCode"] = named->key_code;
      (*event)["nativeVirtualKeyCode"] = named->key_code;
    }
    // "Enter" carries "\r" and stays a keyDown, while "Tab" has no text and becomes a rawKeyDown,
    // which enters no character.
    if (!named->text.empty()) down["text"] = named->text;
    else down["type"] = "rawKeyDown";
  } else if (characters(key).size() == 1) {
    // The test above counts characters, not bytes, so "é" with its two bytes is accepted and an
    // empty key is not.
    down["text"] = key;
  } else {
    return std::unexpected(fmt::format(fmt::runtime(kUnknownKey), key));
  }
  auto pressed = call("Input.dispatchKeyEvent", std::move(down));
  if (!pressed) return std::unexpected(std::move(pressed.error()));
  auto released = call("Input.dispatchKeyEvent", std::move(up));
  if (!released) return std::unexpected(std::move(released.error()));
  return {};
}

// Asks the browser itself, without session or token, so title() and url() still work after a
// cancel.
std::expected<nlohmann::json, std::string> DevToolsTab::target_info() {
  auto info = browser_->call("Target.getTargetInfo", {{"targetId", target_id_}}, {}, timeout_);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->value("targetInfo", nlohmann::json::object());
}

std::expected<std::string, std::string> DevToolsTab::title() {
  auto info = target_info();
  if (!info) return std::unexpected(std::move(info.error()));
  return info->value("title", std::string());
}

std::expected<std::string, std::string> DevToolsTab::url() {
  auto info = target_info();
  if (!info) return std::unexpected(std::move(info.error()));
  return info->value("url", std::string());
}

// Sent without the token, so a cancelled run can still close its page.
std::expected<void, std::string> DevToolsTab::close() {
  auto closed = browser_->call("Target.closeTarget", {{"targetId", target_id_}}, {}, timeout_);
  if (!closed) return std::unexpected(std::move(closed.error()));
  return {};
}

}  // namespace morvane::platform
