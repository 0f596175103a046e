/*
 * Checks the browser tool's argument handling and helpers as plain function calls, with no browser
 * started. The tests go from the declared schema to the parsing of output options, required texts
 * and pauses, then to the address guard, tab lookup, selector escaping, JSON pruning and URL
 * logging. Most work through small tables of input and expected result. Errors are compared as
 * whole strings, so a change of wording fails here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/browser_state.hpp"
#include "web/browser_texts.hpp"
#include "web/browser_tool_definition.hpp"

namespace morvane::web::browser_arguments_test {
namespace {

using nlohmann::json;

TEST(BrowserToolDefinition, OffersOneExclusiveStateToolWithTheCommandsInOrder) {
  const auto definitions = browser_tool_definition();
  ASSERT_EQ(definitions.size(), 1u);
  const auto& tool = definitions[0];
  EXPECT_EQ(tool.id, "internal.browser");
  EXPECT_EQ(tool.name, "browser");
  EXPECT_EQ(tool.effect, "state");
  EXPECT_FALSE(tool.concurrency_safe);
  EXPECT_TRUE(tool.exclusive);
  EXPECT_EQ(tool.input_schema["required"], json({"command"}));
  EXPECT_EQ(tool.input_schema["additionalProperties"], false);
  // JSON arrays compare by position, so reordering the commands fails as well as adding or
  // removing one.
  EXPECT_EQ(tool.input_schema["properties"]["command"]["enum"],
            json({"status", "open", "read", "snapshot", "click", "type", "press", "close", "stop"}));
  EXPECT_EQ(tool.input_schema["properties"]["waitAfterMs"]["maximum"], 10000);
  // Catches a property that is added or dropped without being named above.
  EXPECT_EQ(tool.input_schema["properties"].size(), 15u);
}

TEST(BrowserOutputOptions, DefaultsFollowVerbosityAndKindAndValuesAreBounded) {
  // One row: the arguments as sent, the kind of output asked for, and the options expected after
  // defaults and bounds.
  struct Case {
    json arguments;
    BrowserOutputKind kind;
    std::uint64_t chars, elements, offset;
    BrowserVerbosity verbosity;
    bool attrs;
  };
  using K = BrowserOutputKind;
  using V = BrowserVerbosity;
  // Defaults depend on both inputs: compact gives 4000 characters for a read but 1500 for a
  // snapshot. Verbosity is trimmed and matched without regard to case. Whole numbers are clamped,
  // so 0 becomes 1 and 50000 becomes 20000, while negative, fractional or string values count as
  // absent: -5 on a snapshot gives 1500, not 1. HTML attributes come with full verbosity unless
  // includeHtmlAttrs says otherwise.
  const Case cases[] = {
      {json::object(), K::read, 4000, 40, 0, V::compact, false},
      {json::object(), K::snapshot, 1500, 40, 0, V::compact, false},
      {{{"verbosity", " FULL "}}, K::snapshot, 10000, 200, 0, V::full, true},
      {{{"verbosity", "full"}, {"includeHtmlAttrs", false}}, K::read, 20000, 200, 0, V::full, false},
      {{{"verbosity", "Standard"}}, K::read, 8000, 80, 0, V::standard, false},
      {{{"verbosity", 3}}, K::read, 4000, 40, 0, V::compact, false},
      {{{"maxTextChars", 0}, {"maxElements", 0}}, K::read, 1, 1, 0, V::compact, false},
      {{{"maxTextChars", 50000}, {"maxElements", 900}, {"offset", 123456}}, K::read, 20000, 200, 123456, V::compact, false},
      {{{"maxTextChars", -5}, {"offset", -1}}, K::snapshot, 1500, 40, 0, V::compact, false},
      {{{"maxTextChars", 2.5}, {"maxElements", "7"}}, K::snapshot, 1500, 40, 0, V::compact, false},
  };
  for (const auto& c : cases) {
    const auto options = browser_output_options(c.arguments, c.kind);
    EXPECT_EQ(options.max_text_chars, c.chars) << c.arguments;
    EXPECT_EQ(options.max_elements, c.elements) << c.arguments;
    EXPECT_EQ(options.offset, c.offset) << c.arguments;
    EXPECT_EQ(options.verbosity, c.verbosity) << c.arguments;
    EXPECT_EQ(options.include_html_attrs, c.attrs) << c.arguments;
    EXPECT_FALSE(options.include_browser_state) << c.arguments;
  }
}

TEST(BrowserArguments, RequiredTextsAreTrimmedAndPausesBounded) {
  EXPECT_EQ(required_browser_arg({{"ref", " e3 "}}, "ref"), "e3");
  // Missing, blank, numeric and null values share one error; a number is not turned into text.
  for (const json& arguments : {json::object(), json({{"ref", "   "}}), json({{"ref", 3}}), json({{"ref", nullptr}})})
    EXPECT_EQ(required_browser_arg(arguments, "ref").error(), "ref is required.") << arguments;
  struct Pause {
    json arguments;
    std::uint64_t ms;
  };
  // Zero is a real value and means no pause, while null, negative and string values fall back to
  // 500. 60000 is cut to 10000, the maximum the schema declares.
  for (const auto& [arguments, ms] : std::vector<Pause>{{json::object(), 500},
                                                        {{{"waitAfterMs", nullptr}}, 500},
                                                        {{{"waitAfterMs", -1}}, 500},
                                                        {{{"waitAfterMs", "5"}}, 500},
                                                        {{{"waitAfterMs", 0}}, 0},
                                                        {{{"waitAfterMs", 60000}}, 10000}})
    EXPECT_EQ(wait_after_action_ms(arguments), ms) << arguments;
}

TEST(BrowserTargetGuard, RefusesPrivateRangesWithOneText) {
  // Pins the length of the message, so an edit to its wording shows up here.
  EXPECT_EQ(kBrowserPrivateTargetBlocked.size(), 179u);
  // Holds both ends of the 172.16 to 172.31 block and of the link-local range, fe80 to febf. IPv4
  // addresses mapped into IPv6 are judged by the inner address.
  for (const char* address : {"172.16.0.1", "172.31.255.255", "192.0.2.7", "0.1.2.3", "169.254.1.1", "10.0.0.1",
                              "127.0.0.1", "224.0.0.1", "255.255.255.255", "::ffff:10.0.0.1", "::ffff:127.0.0.1", "::1",
                              "::", "fe80::1", "febf::1", "fd12::1", "ff02::1", "2001:db8::1"})
    EXPECT_EQ(check_browser_target(address).error(), kBrowserPrivateTargetBlocked) << address;
  // Neighbours just outside the blocked ranges, such as 172.15, 172.32 and fec0, catch a mask that
  // is too wide.
  for (const char* address : {"172.15.0.1", "172.32.0.1", "192.0.3.7", "169.253.1.1", "100.64.0.1", "240.0.0.1",
                              "11.0.0.1", "2a00::1", "::ffff:8.8.8.8", "::2", "fec0::1", "2001:db9::1"})
    EXPECT_TRUE(check_browser_target(address).has_value()) << address;
}

TEST(BrowserState, TabLookupRefSelectorAndPruning) {
  BrowserState state;
  EXPECT_EQ(find_browser_tab(std::nullopt, state).error(), kNoActiveTabOpenFirst);
  // A blank id counts as no id, so the lookup turns to the active tab, and here none is set.
  EXPECT_EQ(find_browser_tab(std::string("  "), state).error(), kNoActiveTabOpenFirst);
  state.active_tab_id = "t1";
  // A null tab is enough, as the checks below look only at the key.
  state.tabs["t1"] = nullptr;
  EXPECT_EQ(find_browser_tab(std::string(" "), state)->first, "t1");
  EXPECT_EQ(find_browser_tab(std::string("t2"), state).error(), "Browser tab 't2' was not found.");
  // Tab ids are case-sensitive, unlike verbosity.
  EXPECT_EQ(find_browser_tab(std::string("T1"), state).error(), "Browser tab 'T1' was not found.");

  EXPECT_EQ(element_ref_selector("e12"), R"([data-morvane-ref="e12"])");
  // Line breaks become CSS hex escapes, and the space after each ends the escape. Without it, the
  // newline and the d after it would read as the single escape \ad.
  EXPECT_EQ(element_ref_selector("a\"b\\c\nd\re"), "[data-morvane-ref=\"a\\\"b\\\\c\\a d\\d e\"]");

  json value = json::parse(R"({"a":{"b":null},"c":[null,{}],"d":"","e":0,"f":false,"g":{"h":[]},"i":"x"})");
  prune_empty_json(value);
  // Pruning works from the inside out: a goes because its only member was null, and g because its
  // array was empty. Zero and false stay, and c keeps its null and empty object because array
  // elements are left alone.
  EXPECT_EQ(value, json::parse(R"({"c":[null,{}],"e":0,"f":false,"i":"x"})"));
  json only_null = json::parse(R"({"a":null})");
  prune_empty_json(only_null);
  // The root stays an object even when nothing is left in it.
  EXPECT_EQ(only_null, json::object());
}

TEST(BrowserState, LoggedUrlsKeepSchemeHostAndPathOnly) {
  // The port is dropped along with the credentials, query and fragment, and the host is
  // lowercased.
  EXPECT_EQ(loggable_url("https://user:pw@Example.test:8443/a/b?token=secret#frag"), "https://example.test/a/b");
  EXPECT_EQ(loggable_url(""), "");
}

}  // namespace
}  // namespace morvane::web::browser_arguments_test
