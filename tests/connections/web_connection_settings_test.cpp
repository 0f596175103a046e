/*
 * Checks how stored metadata becomes web tool settings, how saving handles search keys per
 * provider, and how the switches decide whether a tool may run. The parser is tested alone,
 * without a database; the other tests go through the fixture's service and secret store. There,
 * save() writes the settings and gate() reports what a tool call would then be told.
 */
#include <gtest/gtest.h>

#include "connections/web_connection_settings.hpp"
#include "connections_fixture.hpp"

namespace morvane::connections::testing {
namespace {

TEST(WebToolSettingsTest, MalformedMetadataReadsAsTheDefaults) {
  struct Case {
    std::optional<std::string> metadata;
    std::uint64_t ttl;
    bool fetch;
    bool search;
  };
  // Each field falls back on its own: a ttl of 0 gives 15 and "yes" gives false, while
  // searchEnabled in the same object is still read as true. The parser sets no upper limit, so
  // 5000 passes through.
  const Case cases[] = {
      {std::nullopt, 15, false, false},
      {"not json", 15, false, false},
      {"[true]", 15, false, false},
      {R"({"cacheTtlMinutes":0,"fetchEnabled":"yes","searchEnabled":true})", 15, false, true},
      {R"({"cacheTtlMinutes":-3,"fetchEnabled":true})", 15, true, false},
      {R"({"cacheTtlMinutes":2.5})", 15, false, false},
      {R"({"cacheTtlMinutes":5000,"fetchEnabled":true,"searchEnabled":false})", 5000, true, false},
  };
  for (const auto& c : cases) {
    const WebToolSettings settings = parse_web_tool_settings(c.metadata);
    EXPECT_EQ(settings.cache_ttl_minutes, c.ttl) << c.metadata.value_or("none");
    EXPECT_EQ(settings.fetch_enabled, c.fetch) << c.metadata.value_or("none");
    EXPECT_EQ(settings.search_enabled, c.search) << c.metadata.value_or("none");
  }
}

class WebConnectionSettingsTest : public ConnectionsTest {
 protected:
  // The outer optional separates "no key given", which leaves the stored key alone, from a given
  // key, which may be blank.
  WebConnectionState save(bool fetch, bool search, std::string provider,
                          std::optional<std::optional<std::string>> key = std::nullopt, std::uint64_t ttl = 15) {
    auto state = save_web_connection_settings(service(), {fetch, search, std::move(provider), std::move(key), ttl});
    EXPECT_TRUE(state.has_value()) << state.error();
    // The fallback value lets the test go on to its other checks after a failed save.
    return state.value_or(WebConnectionState{});
  }
  // Folds success and refusal into one string, so each gate check is a single comparison.
  std::string gate(std::string_view tool) {
    auto row = load_web_tool_settings(service(), tool);
    return row ? "row" : row.error();
  }
};

TEST_F(WebConnectionSettingsTest, KeysFollowTheChosenProvider) {
  // Saving caps the cache time that the parser would accept: 5000 goes in and 1440 minutes come
  // back.
  EXPECT_EQ(save(false, true, "brave", std::string("kb"), 5000).cache_ttl_minutes, 1440u);
  const std::string id = web_connection_state(service())->connection->id;
  // The key is trimmed before it is stored, and storing it drops the key of the previous provider,
  // as the Brave lookup below shows.
  auto tavily = save(false, true, "tavily", std::string(" kt "));
  EXPECT_TRUE(tavily.api_key_configured);
  EXPECT_EQ(*secrets::secret_lookup(store(), search_key(id, web::SearchProvider::Tavily)), "kt");
  EXPECT_FALSE(secrets::secret_lookup(store(), search_key(id, web::SearchProvider::Brave))->has_value());

  // Switching provider without a key keeps the old key but reports none.
  EXPECT_FALSE(save(false, true, "brave").api_key_configured);
  EXPECT_TRUE(secrets::secret_lookup(store(), search_key(id, web::SearchProvider::Tavily))->has_value());
  EXPECT_TRUE(save(false, true, "tavily").api_key_configured);
  // Blanks remove the chosen provider's key only.
  EXPECT_FALSE(save(false, true, "tavily", std::string("   ")).api_key_configured);
  EXPECT_EQ(row_count(), 0);
  // Neither switching provider nor removing the key replaces the connection row; its id is part of
  // the search key's name, so it has to stay stable.
  EXPECT_EQ(web_connection_state(service())->connection->id, id);
}

TEST_F(WebConnectionSettingsTest, ToolGatesFollowTheSwitches) {
  // With nothing saved yet, the refusal is the same as with both switches off.
  EXPECT_EQ(gate("internal.web.fetch"), "Web connection is not enabled.");
  save(false, false, "brave");
  EXPECT_EQ(web_connection_state(service())->status, "disabled");
  EXPECT_EQ(gate("internal.web.search"), "Web connection is not enabled.");
  save(false, true, "brave");
  // Once either switch is on, the refusal names the single tool that is off instead of the
  // connection.
  EXPECT_EQ(gate("internal.web.fetch"), "Web Fetch is not enabled.");
  EXPECT_EQ(gate("internal.web.search"), "row");
  save(true, false, "brave");
  EXPECT_EQ(gate("internal.web.search"), "Web Search is not enabled.");
  EXPECT_EQ(gate("internal.web.fetch"), "row");
  // An id that is neither web tool is refused even while the connection is enabled.
  EXPECT_EQ(gate("internal.browser"), "Requested Web tool is not enabled.");

  // The browser row is enabled only while its status is exactly "connected".
  EXPECT_EQ(browser_connection_state(service())->status, "disconnected");
  EXPECT_FALSE(save_browser_connection_settings(service(), false)->enabled);
  EXPECT_TRUE(save_browser_connection_settings(service(), true)->enabled);
}

}  // namespace
}  // namespace morvane::connections::testing
