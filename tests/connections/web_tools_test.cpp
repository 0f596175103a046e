/*
 * Runs the web fetch and search tools against one local fake server that plays both search
 * providers. The fixture points both provider origins at it; each test then stores settings
 * through save, lists or runs tools, and compares the returned JSON, the error text or the
 * requests the server recorded. The canned replies are fixture members read when a request
 * arrives, so a test can change the provider's answer between two calls.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connections/connected_tool_executor.hpp"
#include "connections/web_connection_settings.hpp"
#include "connections_fixture.hpp"
#include "fake_provider/fake_provider_server.hpp"
#include "net/service_endpoints.hpp"

namespace morvane::connections::testing::web_tools_test {
namespace {

using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

// The truncation test puts 995 characters before this key, so it must stay longer than five
// characters to straddle the cut.
constexpr const char* kKey = "bsk-51c9e";

// Brave Search and Tavily fakes: Brave checks its token header.
class WebToolsTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    search_.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.path == "/res/v1/web/search") {
        // A missing header is an empty optional, which compares unequal to the key, so it gets the
        // 401 too.
        if (request.header("x-subscription-token") != kKey) return ScriptedResponse::json(401, R"({"error":"key"})");
        return ScriptedResponse::json(200, brave_reply_);
      }
      if (request.path == "/search") return ScriptedResponse::json(tavily_status_, tavily_reply_);
      return std::nullopt;
    });
    // Both providers share one base URL; the responder tells them apart by path alone.
    ASSERT_TRUE(endpoints::set_service_origin_for_tests(endpoints::OutsideService::BraveSearch, search_.base_url()));
    ASSERT_TRUE(endpoints::set_service_origin_for_tests(endpoints::OutsideService::Tavily, search_.base_url()));
  }
  void TearDown() override {
    // The overrides live outside the fixture, while the server they point to is destroyed with it.
    endpoints::reset_service_origins_for_tests();
    ConnectionsTest::TearDown();
  }

  // A null key leaves the outer optional empty, so the update carries no key at all; a string
  // fills both levels.
  void save(bool fetch, bool search, const std::string& provider, std::optional<std::string> key) {
    auto saved = save_web_connection_settings(
        service(), {fetch, search, provider,
                    key ? std::optional<std::optional<std::string>>(std::move(key)) : std::nullopt, 15});
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }
  std::vector<std::string> offered() {
    auto listed = web_tools_enabled(service());
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> ids;
    for (const auto& tool : listed.value_or(std::vector<tools::ToolDescriptor>{})) ids.push_back(tool.id);
    return ids;
  }

  FakeProviderServer search_;
  // Three shapes of result: a null description with a profile, a snippet with no profile, and a
  // bare number instead of an object.
  std::string brave_reply_ = R"({"web":{"results":[{"title":"T","url":"https://r.test/","description":null,
      "profile":{"name":"N"},"age":"2 days"},{"snippet":"S","family_friendly":true},7]}})";
  std::string tavily_reply_ = R"({"results":[{"title":"T","url":"u","content":"C","published_date":"d","source":"s"}]})";
  std::uint16_t tavily_status_ = 200;
};

TEST_F(WebToolsTest, CatalogOffersOnlyTheSwitchedOnTools) {
  EXPECT_TRUE(offered().empty());
  save(true, false, "brave", std::nullopt);
  EXPECT_EQ(offered(), std::vector<std::string>{"internal.web.fetch"});
  save(true, true, "brave", std::nullopt);
  EXPECT_EQ(offered(), (std::vector<std::string>{"internal.web.fetch", "internal.web.search"}));
  const auto tools = web_tools_enabled(service()).value();
  EXPECT_EQ(tools[0].name, "web_fetch");
  // The byte length pins the description, so rewording it means changing this number.
  EXPECT_EQ(tools[0].description.size(), 285u);
  EXPECT_EQ(tools[1].description.size(), 164u);
  EXPECT_TRUE(tools[0].concurrency_safe);
  save(false, false, "brave", std::nullopt);
  EXPECT_TRUE(offered().empty());
  EXPECT_EQ(run_internal_tool(service(), "internal.web.fetch", {{"url", "http://localhost/"}}).error(),
            "Web connection is not enabled.");
  // Ids are case-sensitive, and an unknown one is reported as such even while both tools are off.
  EXPECT_EQ(run_internal_tool(service(), "internal.web.Fetch", json::object()).error(),
            "Internal tool 'internal.web.Fetch' is not implemented.");
}

TEST_F(WebToolsTest, BraveSearchIsCachedPerNormalisedSearch) {
  save(false, true, "brave", std::nullopt);
  // The query is a number here, yet the missing key is what gets reported: that check comes first.
  EXPECT_EQ(run_internal_tool(service(), "internal.web.search", {{"query", 5}}).error(),
            "Brave Search API key is required for web_search.");
  EXPECT_EQ(run_internal_tool(service(), "internal.web.fetch", {{"url", "http://x/"}}).error(),
            "Web Fetch is not enabled.");
  save(false, true, "brave", kKey);
  const json arguments = {{"query", " rust brave "}, {"domains", {"https://www.A.com/x", "b.com"}}};
  auto first = run_internal_tool(service(), "internal.web.search", arguments);
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto hits = search_.requests();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].target, "/res/v1/web/search?q=%28site%3Aa.com+OR+site%3Ab.com%29+rust+brave&count=5");
  EXPECT_EQ((*first)["cached"], false);
  // This is the number of results asked for, not the three that came back.
  EXPECT_EQ((*first)["count"], 5);
  EXPECT_EQ((*first)["provider"], "brave");
  EXPECT_EQ((*first)["query"], "rust brave");
  const json& results = (*first)["results"];
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], json({{"provider", "brave"}, {"publishedAt", "2 days"}, {"snippet", ""}, {"source", "N"},
                              {"title", "T"}, {"url", "https://r.test/"}}));
  EXPECT_EQ(results[1]["snippet"], "S");
  EXPECT_EQ(results[1]["source"], "web");
  // The bare 7 still yields an entry, so three results in give three out.
  EXPECT_TRUE(results[2]["source"].is_null());

  // Trimming, lowercasing, reordering and dropping the duplicate "A.com" lead to the same search
  // as before, so no second request goes out.
  auto again = run_internal_tool(service(), "internal.web.search",
                                 {{"query", "rust brave"}, {"domains", {"b.com", "a.com", "A.com"}}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["cached"], true);
  EXPECT_EQ(search_.request_count(), 1u);
}

TEST_F(WebToolsTest, TavilyCarriesTheKeyInTheBodyAndRedactsItFromErrors) {
  save(false, true, " Tavily ", kKey);
  auto found = run_internal_tool(service(), "internal.web.search", {{"query", "tavily week"}, {"recency", " WEEK "}});
  ASSERT_TRUE(found.has_value()) << found.error();
  const auto request = search_.requests().back();
  EXPECT_EQ(request.method, "POST");
  // Compared as text, so field order and spacing count; the doubled braces are fmt escapes.
  EXPECT_EQ(request.body, fmt::format(R"({{"api_key":"{}","max_results":5,"query":"tavily week","time_range":"week"}})",
                                      kKey));
  EXPECT_FALSE(request.header("authorization").has_value());
  EXPECT_EQ((*found)["results"][0], json({{"provider", "tavily"}, {"publishedAt", "d"}, {"snippet", "C"},
                                          {"source", "s"}, {"title", "T"}, {"url", "u"}}));

  tavily_status_ = 401;
  tavily_reply_ = fmt::format(R"({{"detail":"bad key {}"}})", kKey);
  auto refused = run_internal_tool(service(), "internal.web.search", {{"query", "tavily refused"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), R"(HTTP 401: {"detail":"bad key [redacted]"})");
  // A failure is not cached.
  tavily_status_ = 200;
  // The body is still the "detail" one, so a 200 without results counts as success.
  EXPECT_TRUE(run_internal_tool(service(), "internal.web.search", {{"query", "tavily refused"}}).has_value());

  // An echoed key across the 1,000-character cut leaves no part of it behind.
  tavily_status_ = 401;
  // Redacting first gives 995 + 10 characters, and the cut at 1,000 keeps "[reda". Cutting first
  // would leave "bsk-5", which no longer matches the whole key and would show.
  tavily_reply_ = std::string(995, 'x') + kKey;
  auto cut = run_internal_tool(service(), "internal.web.search", {{"query", "tavily cut"}});
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), "HTTP 401: " + std::string(995, 'x') + "[reda");
}

}  // namespace
}  // namespace morvane::connections::testing::web_tools_test
