/*
 * Builds the JavaScript that reads a page, runs it in a tab, and shapes what comes back into a
 * command's result. A script is put together as a run of const lines holding the arguments, then
 * shared helpers, then a body that uses those names; it returns one JSON text, which is parsed,
 * pruned of empty members and logged. Snapshot and read both repeat that whole round on failure.
 * The snapshot writes refs into the page's own DOM, and a read can later find an element by such a
 * ref, so refs last only as long as the document that carries them. The last step joins the page
 * JSON, the limits and, on request, the browser's state into a structured part plus a short text
 * for the model.
 */
#include "web/browser_page.hpp"

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "utils/json/text_reader.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "web/browser_texts.hpp"

namespace morvane::web {
namespace {

constexpr int kAttempts = 3;
constexpr auto kAttemptPause = std::chrono::milliseconds(300);

// Shared by both bodies and spliced in ahead of them. clean turns null into '' and every run of
// whitespace into one space, so lengths and offsets count the cleaned text, not the raw DOM text.
// visible needs a box with both width and height, so an element scrolled out of view still counts
// as visible.
constexpr std::string_view kPageHelpers = R"JS(
  const clean = (v) => (v == null ? '' : String(v)).replace(/\s+/g, ' ').trim();
  const visible = (el) => {
    const style = window.getComputedStyle(el);
    if (!style || style.display === 'none' || style.visibility === 'hidden') return false;
    const box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  };)JS";

// Expects maxText, maxElements and withAttrs to be declared before it. An element that already has
// a ref keeps it, and new numbers start past the highest one found: with e1 to e7 in the page, the
// next new element gets e8, so an old ref never moves to another element. Past maxElements the
// loop goes on, because elements left out of the list still get a ref and count in
// totalCandidateElements. The label is the first source that isn't blank. href is checked for
// being a string because an SVG link holds an object there.
constexpr std::string_view kSnapshotBody = R"JS(
  const roleOf = (el) => {
    const role = el.getAttribute('role');
    if (role) return role;
    const tag = el.tagName.toLowerCase();
    if (tag === 'a') return 'link';
    if (tag === 'button') return 'button';
    if (tag === 'select') return 'select';
    if (tag === 'textarea') return 'textbox';
    if (tag === 'input') {
      const type = (el.getAttribute('type') || 'text').toLowerCase();
      if (type === 'button' || type === 'submit' || type === 'reset') return 'button';
      if (type === 'checkbox' || type === 'radio') return type;
      return 'textbox';
    }
    return tag;
  };
  let next = 1;
  for (const el of document.querySelectorAll('[data-morvane-ref]')) {
    const m = /^e(\d+)$/.exec(el.getAttribute('data-morvane-ref') || '');
    if (m) next = Math.max(next, Number(m[1]) + 1);
  }
  const candidates = document.querySelectorAll(
    'a[href], button, input, textarea, select, [role="button"], [role="link"], [contenteditable="true"], summary');
  const elements = [];
  let total = 0;
  for (const el of candidates) {
    if (!visible(el)) continue;
    total += 1;
    let ref = el.getAttribute('data-morvane-ref');
    if (!ref) {
      ref = 'e' + next;
      next += 1;
      el.setAttribute('data-morvane-ref', ref);
    }
    if (elements.length >= maxElements) continue;
    let label = '';
    for (const v of [el.innerText, el.value, el.getAttribute('aria-label'), el.getAttribute('title'),
                     el.getAttribute('placeholder'), el.getAttribute('name'), el.id]) {
      label = clean(v);
      if (label) break;
    }
    const item = {ref, role: roleOf(el), label: label.slice(0, 160)};
    if (typeof el.href === 'string' && el.href) item.href = el.href;
    if (withAttrs) {
      item.tag = el.tagName.toLowerCase();
      const type = el.getAttribute('type');
      if (type) item.type = type;
      const placeholder = el.getAttribute('placeholder');
      if (placeholder) item.placeholder = placeholder;
      if (['input', 'textarea', 'select'].includes(item.tag)) {
        const value = clean(el.value).slice(0, 160);
        if (value) item.value = value;
      }
      if (el.disabled || el.getAttribute('aria-disabled') === 'true') item.disabled = true;
    }
    elements.push(item);
  }
  const root = document.body || document.documentElement;
  const text = clean(root ? root.innerText : '');
  const outline = Array.from(document.querySelectorAll('h1, h2, h3')).filter(visible).slice(0, 24)
    .map((h) => ({level: Number(h.tagName.substring(1)), text: clean(h.innerText).slice(0, 180)}))
    .filter((h) => h.text);
  return {title: document.title || '', url: location.href, textPreview: text.slice(0, maxText),
          returnedChars: Math.min(text.length, maxText), totalChars: text.length, truncated: text.length > maxText,
          outline, elements, returnedElements: elements.length, totalCandidateElements: total};)JS";

// Expects selector, reference, offset and maxText. A ref wins over a selector, and with neither
// the whole page is read. The offset is clamped to the text's length, so one past the end gives
// empty content, not an error. With 5000 chars and maxText 2000, offset 1000 ends at 3000 and
// nextOffset is 3000; offset 4500 returns 500 chars and nextOffset is null. The text is taken
// afresh on each call, so offsets from an earlier read fit only while the page's text stays the
// same.
constexpr std::string_view kReadBody = R"JS(
  let target = document.body || document.documentElement;
  let scope = 'page';
  if (reference) {
    target = document.querySelector('[data-morvane-ref="' + CSS.escape(reference) + '"]');
    scope = 'ref:' + reference;
  } else if (selector) {
    target = document.querySelector(selector);
    scope = 'selector:' + selector;
  }
  if (!target) return {ok: false, error: 'target-not-found', scope};
  const text = clean(target.innerText) || clean(target.textContent);
  const start = Math.min(offset, text.length);
  const content = text.slice(start, start + maxText);
  const end = start + content.length;
  return {ok: true, title: document.title || '', url: location.href, scope, offset: start, content,
          returnedChars: content.length, totalChars: text.length, nextOffset: end < text.length ? end : null,
          truncated: end < text.length};)JS";

// A missing member, one of another type and an object that is really some other JSON value all
// give an empty string, so callers can log or test the result without checks of their own.
std::string text_member(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Negative and fractional numbers count as 0, just like a missing member.
std::uint64_t count_member(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

using Attempt = std::function<std::expected<nlohmann::json, std::string>()>;

// Returns the first success at once. Every failure is logged, but only the last round's error
// reaches the caller. Any error is retried, whatever its kind, so an attempt must be harmless to
// repeat.
std::expected<nlohmann::json, std::string> with_attempts(std::string_view label, const Attempt& attempt) {
  std::string last;
  for (int round = 1; round <= kAttempts; ++round) {
    auto result = attempt();
    if (result) return result;
    // The error is moved out before logging, so the log line must use last and not result.
    last = std::move(result.error());
    log_line("browser", fmt::format("{} attempt {}/{} failed: {}", label, round, kAttempts, last));
    std::this_thread::sleep_for(kAttemptPause);
  }
  return std::unexpected(last);
}

}  // namespace

std::string browser_snapshot_script(const BrowserOutputOptions& options) {
  // The doubled braces are fmt's escape for a single one. The helpers and the body need no such
  // escape, since they go in as arguments and fmt doesn't scan those. JSON.stringify makes the
  // value a plain string, the only kind evaluate_browser_json accepts.
  return fmt::format("JSON.stringify((() => {{ const maxText = {}; const maxElements = {}; const withAttrs = {};{}{}\n}})())",
                     options.max_text_chars, options.max_elements, options.include_html_attrs, kPageHelpers,
                     kSnapshotBody);
}

// The selector and the ref come from the caller, so they are dumped as JSON strings: a quote or
// backslash in them is escaped and can't end the JavaScript literal. The replace handler swaps
// invalid UTF-8 for U+FFFD, where the default one would throw. An empty string is falsy in
// JavaScript, so the body passes over that choice.
std::string browser_read_script(const nlohmann::json& arguments, const BrowserOutputOptions& options) {
  return fmt::format(
      "JSON.stringify((() => {{ const selector = {}; const reference = {}; const offset = {}; const maxText = "
      "{};{}{}\n}})())",
      nlohmann::json(browser_text_arg(arguments, "selector"))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      nlohmann::json(browser_text_arg(arguments, "ref")).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      options.offset, options.max_text_chars, kPageHelpers, kReadBody);
}

// Fails in three ways: the evaluation itself, a value that isn't a string, and a string that
// doesn't parse. Each is logged here with the label, so callers only pass the error on.
std::expected<nlohmann::json, std::string> evaluate_browser_json(platform::DevToolsTab& tab, const std::string& script,
                                                                 std::string_view label) {
  auto value = tab.evaluate(script);
  if (!value) {
    log_line("browser", fmt::format("{} evaluate failed: {}", label, value.error()));
    return std::unexpected(std::move(value.error()));
  }
  if (value->value && value->value->is_string()) {
    // A reference into value, not a copy; it must not outlive value.
    const std::string& text = value->value->get_ref<const std::string&>();
    auto parsed = morvane::json::parse_json_text(text);
    if (!parsed)
      log_line("browser", fmt::format("{} JSON parse failed: {}; preview={}", label, parsed.error(),
                                      cut_to_scalars(text, 300)));
    return parsed;
  }
  // The fields tell apart a script that gave nothing, a value of another type and a mere handle to
  // an object in the page.
  log_line("browser",
           fmt::format("{} evaluate returned no string value: type={} subtype={} description={} has_value={} "
                       "has_object_id={}",
                       label, value->type, value->subtype.value_or("none"), value->description.value_or("none"),
                       value->value.has_value(), value->object_id.has_value()));
  // fmt::runtime puts off the check of the pattern to run time, so a pattern that asks for more
  // than the one label throws here instead of failing to compile.
  return std::unexpected(fmt::format(fmt::runtime(kScriptNotJson), label));
}

std::expected<nlohmann::json, std::string> browser_snapshot(platform::DevToolsTab& tab,
                                                            const BrowserOutputOptions& options) {
  // Built once and run again unchanged on each attempt. Repeating it is harmless, since elements
  // marked by an earlier round keep their refs.
  const std::string script = browser_snapshot_script(options);
  return with_attempts("snapshot", [&]() -> std::expected<nlohmann::json, std::string> {
    auto page = evaluate_browser_json(tab, script, "snapshot");
    if (!page) return page;
    prune_empty_json(*page);
    // The fallback covers a page whose elements member is gone after pruning; the log then shows 0
    // elements.
    const nlohmann::json elements = page->value("elements", nlohmann::json::array());
    log_line("browser", fmt::format("snapshot ok url={} title={} chars={}/{} elements={}/{}",
                                    loggable_url(text_member(*page, "url")), text_member(*page, "title"),
                                    count_member(*page, "returnedChars"), count_member(*page, "totalChars"),
                                    elements.size(), count_member(*page, "totalCandidateElements")));
    return page;
  });
}

std::expected<nlohmann::json, std::string> browser_read(platform::DevToolsTab& tab, const nlohmann::json& arguments,
                                                        const BrowserOutputOptions& options) {
  const std::string script = browser_read_script(arguments, options);
  return with_attempts("read", [&]() -> std::expected<nlohmann::json, std::string> {
    auto page = evaluate_browser_json(tab, script, "read");
    if (!page) return page;
    prune_empty_json(*page);
    // The script can run well and still report that it found no target. Turning that into an error
    // here makes with_attempts try again, so an element that appears between two rounds is still
    // found.
    if (!page->is_object() || page->value("ok", false) != true) {
      const std::string error = page->is_object() ? text_member(*page, "error") : std::string();
      return std::unexpected(error.empty() ? std::string(kReadFailed) : error);
    }
    // A window that reaches the end of the text has no further offset, so a missing member is
    // normal here.
    const auto next = page->find("nextOffset");
    log_line("browser", fmt::format("read ok url={} scope={} chars={}/{} next_offset={}",
                                    loggable_url(text_member(*page, "url")), text_member(*page, "scope"),
                                    count_member(*page, "returnedChars"), count_member(*page, "totalChars"),
                                    next != page->end() ? next->dump() : std::string("none")));
    return page;
  });
}

// The snapshot becomes the page if there is one, else the read, else an empty object; when both
// are given, the read is left out of the result.
nlohmann::json read_browser_page(std::string_view command, std::string_view tab_id,
                                 const std::optional<nlohmann::json>& snapshot,
                                 const std::optional<nlohmann::json>& read, const BrowserState& state,
                                 const BrowserOutputOptions& options) {
  nlohmann::json structured = {
      {"ok", true},
      {"command", command},
      {"tabId", tab_id},
      {"page", snapshot ? *snapshot
               : read   ? *read
                        : nlohmann::json::object()},
      {"limits",
       {{"verbosity", verbosity_name(options.verbosity)},
        {"maxTextChars", options.max_text_chars},
        {"maxElements", options.max_elements}}},
  };
  // A title or URL that can't be had becomes an empty string, so one tab that doesn't answer can't
  // fail the whole result.
  if (options.include_browser_state) {
    nlohmann::json tabs = nlohmann::json::array();
    for (const auto& [id, tab] : state.tabs) {
      auto title = tab->title();
      auto url = tab->url();
      tabs.push_back({{"tabId", id},
                      {"active", state.active_tab_id == id},
                      {"title", title ? *title : std::string()},
                      {"url", url ? *url : std::string()}});
    }
    structured["browser"] = {
        {"running", static_cast<bool>(state.browser)},
        {"headless", true},
        {"isolatedProfile", true},
        {"sandboxFallback", state.sandbox_fallback},
        {"activeTabId", state.active_tab_id ? nlohmann::json(*state.active_tab_id) : nlohmann::json()},
        {"tabs", std::move(tabs)}};
  }
  // Pruning waits until the browser part is in, so it covers both parts. The summary below is then
  // built from the pruned page and speaks only of what the structured part still holds; the
  // fallback covers a page that was pruned away.
  prune_empty_json(structured);
  const nlohmann::json page = structured.value("page", nlohmann::json::object());
  std::vector<std::string> lines{fmt::format("Browser {} on {}: {}", command, tab_id, text_member(page, "title"))};
  if (const std::string url = text_member(page, "url"); !url.empty()) lines.push_back(fmt::format("URL: {}", url));
  const std::uint64_t returned = count_member(page, "returnedChars");
  const std::uint64_t total = count_member(page, "totalChars");
  // Either count is enough: a read past the end of a 5000 char text still says 0/5000, which shows
  // the model that there is text but not at that offset.
  if (returned != 0 || total != 0) lines.push_back(fmt::format("Text: {}/{} chars returned.", returned, total));
  // The type check matters because a null nextOffset means the end of the text, and get would
  // throw on it.
  if (const auto next = page.find("nextOffset"); next != page.end() && next->is_number_unsigned())
    lines.push_back(fmt::format("More text available. Next read offset: {}.", next->get<std::uint64_t>()));
  if (const auto elements = page.find("elements"); elements != page.end() && elements->is_array() && !elements->empty())
    lines.push_back(fmt::format("Interactive elements returned: {}.", elements->size()));
  // The text itself is not repeated in the summary, only where to find it, so it is sent once.
  if (page.contains("textPreview") || page.contains("content"))
    lines.emplace_back("Page text is available in structuredContent.page.");
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text.push_back('\n');
    text += line;
  }
  return browser_result_json(command, std::move(text), std::move(structured));
}

// For successes only, as isError is fixed to false; the failures above travel as the error of
// std::expected. The explicit array() keeps content a list although it holds a single object.
nlohmann::json browser_result_json(std::string_view command, std::string text, nlohmann::json structured) {
  return {{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}})},
          {"structuredContent", std::move(structured)},
          {"isError", false},
          {"metadata", {{"tool", "internal.browser"}, {"command", command}, {"tokenOptimized", true}}}};
}

}  // namespace morvane::web
