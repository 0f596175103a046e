/*
 * Builds the schema that tells the model how to call the browser tool, and reads the arguments of
 * such a call. Reading is lenient: whole_number and flag turn a value of the wrong type into an
 * absent one, after which the callers apply a default or clamp to a bound. Only
 * required_browser_arg reports an error. The limits stand both in the schema and in the reading
 * code, so they have to be changed together.
 */
#include "web/browser_tool_definition.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/text.hpp"

namespace morvane::web {
namespace {

// Both entries are two-element lists that begin with a string, which is why nlohmann::json builds
// an object here. A list of plain strings, such as the schema's enums, becomes an array instead.
nlohmann::json text_property(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

// A non-negative JSON integer; anything else counts as absent.
std::optional<std::uint64_t> whole_number(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but JSON built in code from a signed int
  // is stored as signed, so 5 can arrive either way. Values such as -1, 5.0 and "5" all end as
  // absent.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  return std::nullopt;
}

// Only a real JSON boolean counts; 1 or "true" is treated as absent, which lets the caller's
// default apply.
std::optional<bool> flag(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

}  // namespace

std::vector<tools::ToolDescriptor> browser_tool_definition() {
  // The bounds given here are advice to the model; the functions below enforce them again by
  // clamping, because a call may ignore the schema.
  const nlohmann::json schema = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"command"}},
      {"properties",
       {{"command",
         {{"type", "string"},
          {"enum", {"status", "open", "read", "snapshot", "click", "type", "press", "close", "stop"}},
          {"description", "Browser operation to run."}}},
        {"url", text_property("HTTP or HTTPS URL for open.")},
        {"tabId", text_property("Stable tab id such as t1. Defaults to the active tab.")},
        {"ref", text_property("Element ref returned by read/snapshot, such as e1.")},
        {"text", text_property("Text to type or key to press.")},
        {"clear", {{"type", "boolean"}, {"default", false}, {"description", "Clear the target input before typing."}}},
        {"submit", {{"type", "boolean"}, {"default", false}, {"description", "Press Enter after typing."}}},
        {"waitAfterMs",
         {{"type", "integer"},
          {"minimum", 0},
          {"maximum", 10000},
          {"description", "Milliseconds to wait after click/type/press before returning a fresh snapshot."}}},
        {"verbosity",
         {{"type", "string"},
          {"enum", {"compact", "standard", "full"}},
          {"default", "compact"},
          {"description", "Controls output size. Compact is the default for agentic browsing."}}},
        {"maxTextChars",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 20000},
          {"description",
           "Maximum body text characters returned. Defaults are small for snapshots and larger for read."}}},
        {"maxElements",
         {{"type", "integer"},
          {"minimum", 1},
          {"maximum", 200},
          {"description", "Maximum interactive elements returned in snapshots."}}},
        {"offset", {{"type", "integer"}, {"minimum", 0}, {"description", "Character offset for command=read."}}},
        {"selector", text_property("Optional CSS selector for command=read.")},
        {"includeBrowserState",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Include full browser tab state. Off by default to save tokens."}}},
        {"includeHtmlAttrs",
         {{"type", "boolean"},
          {"default", false},
          {"description", "Include extra element attributes. Off by default to save tokens."}}}}},
  };
  return {tools::builtin_tool(
      tools::ToolKind::Internal, std::string(kBrowserToolId), "browser",
      "Control an isolated headless Chromium browser for dynamic web pages. Commands: status, open, read, snapshot, "
      "click, type, press, close, stop. Use snapshot/read to get refs, then click/type by ref; refs are refreshed "
      "after page changes.",
      "state", schema, false, true)};
}

// compact leaves the switch and shares the final return, which also covers a value outside the
// enum.
std::string_view verbosity_name(BrowserVerbosity verbosity) {
  switch (verbosity) {
    case BrowserVerbosity::standard: return "standard";
    case BrowserVerbosity::full: return "full";
    case BrowserVerbosity::compact: break;
  }
  return "compact";
}

// Works in two layers: the verbosity picks a preset, then explicit arguments override single
// fields of it. For a read with verbosity " FULL " and maxTextChars 50000, the word becomes
// "full", the preset is 20000 characters and 200 elements, and the clamp holds the text at 20000.
// An unknown word falls back to compact.
BrowserOutputOptions browser_output_options(const nlohmann::json& arguments, BrowserOutputKind kind) {
  std::string word = "compact";
  if (arguments.is_object())
    if (const auto found = arguments.find("verbosity"); found != arguments.end() && found->is_string())
      word = ascii_lower(trim_unicode_whitespace(found->get<std::string>()));
  BrowserOutputOptions out;
  out.verbosity = word == "standard" ? BrowserVerbosity::standard
                  : word == "full"   ? BrowserVerbosity::full
                                     : BrowserVerbosity::compact;
  const bool read = kind == BrowserOutputKind::read;
  switch (out.verbosity) {
    case BrowserVerbosity::compact:
      out.max_text_chars = read ? 4000 : 1500;
      out.max_elements = 40;
      break;
    case BrowserVerbosity::standard:
      out.max_text_chars = read ? 8000 : 4000;
      out.max_elements = 80;
      break;
    case BrowserVerbosity::full:
      out.max_text_chars = read ? 20000 : 10000;
      out.max_elements = 200;
      out.include_html_attrs = true;
      break;
  }
  // Zero and negative numbers part ways here: 0 is a whole number and is clamped to 1, while -5
  // counts as absent and leaves the preset in place. maxElements behaves alike.
  if (const auto chars = whole_number(arguments, "maxTextChars"))
    out.max_text_chars = std::clamp<std::uint64_t>(*chars, 1, 20000);
  if (const auto elements = whole_number(arguments, "maxElements"))
    out.max_elements = std::clamp<std::uint64_t>(*elements, 1, 200);
  // No upper bound is applied, so code using the offset must cope with one beyond the end of the
  // text.
  out.offset = whole_number(arguments, "offset").value_or(0);
  out.include_browser_state = flag(arguments, "includeBrowserState").value_or(false);
  // The preset is the fallback rather than false, so full keeps its attributes unless the call
  // passes an explicit false.
  out.include_html_attrs = flag(arguments, "includeHtmlAttrs").value_or(out.include_html_attrs);
  return out;
}

// A missing argument, one of another type and one of blanks alone all give the same error, for
// example "url is required.".
std::expected<std::string, std::string> required_browser_arg(const nlohmann::json& arguments, std::string_view name) {
  if (arguments.is_object())
    if (const auto found = arguments.find(name); found != arguments.end() && found->is_string()) {
      // get_ref refers to the string inside arguments, so the trimmed view stays valid until it is
      // copied on return. A copy made by get would be gone by the next statement.
      const std::string_view trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  return std::unexpected(fmt::format(fmt::runtime(kBrowserArgumentRequired), name));
}

// Blanks are kept because they can be the very text to type. The result does not tell an absent
// argument from an empty one.
std::string browser_text_arg(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return {};
  const auto found = arguments.find(name);
  return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::uint64_t wait_after_action_ms(const nlohmann::json& arguments) {
  // An explicit 0 is kept and means no pause, 60000 is cut to 10000, and -1 counts as absent and
  // gives 500.
  return std::min<std::uint64_t>(whole_number(arguments, "waitAfterMs").value_or(500), 10000);
}

void wait_after_action(const nlohmann::json& arguments) {
  const std::uint64_t pause = wait_after_action_ms(arguments);
  // Blocks the calling thread for the whole pause.
  if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

}  // namespace morvane::web
