/*
 * Checks the search cache and the normalized request its keys are made from. Times are passed in
 * by the tests, so expiry and eviction are exercised without waiting. The key is derived from the
 * cleaned-up request, which lets differently written but equal searches share one entry.
 */
#include <gtest/gtest.h>

#include "web/web_search_cache.hpp"

namespace morvane::web {
namespace {

using Clock = WebSearchCache::Clock;
using std::chrono::seconds;

TEST(WebSearchCacheTest, EntriesLiveForTheirLifetimeInclusive) {
  WebSearchCache cache;
  const auto t0 = Clock::now();
  cache.store("k", {{"cached", false}}, 60, t0);
  // An entry with a 60-second lifetime is still found at exactly 60 seconds and gone at 61.
  EXPECT_TRUE(cache.lookup("k", t0 + seconds(60)).has_value());
  EXPECT_FALSE(cache.lookup("k", t0 + seconds(61)).has_value());
  // The failed lookup has also removed the expired entry.
  EXPECT_EQ(cache.size(), 0u);
  // A lifetime of zero stores nothing.
  cache.store("zero", 1, 0, t0);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(WebSearchCacheTest, AFullCacheDropsExpiredEntriesThenTheOldest) {
  WebSearchCache cache(3);
  const auto t0 = Clock::now();
  cache.store("short", 1, 10, t0);
  cache.store("old", 2, 600, t0 + seconds(1));
  cache.store("new", 3, 600, t0 + seconds(2));
  // Full: the expired entry goes first.
  cache.store("fourth", 4, 600, t0 + seconds(20));
  // "short" ran out at 10 seconds, so storing at 20 removes it and "old" keeps its place.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup("short", t0 + seconds(20)).has_value());
  // Still full, nothing expired: the oldest goes.
  cache.store("fifth", 5, 600, t0 + seconds(21));
  // At 21 seconds nothing has expired, so "old", stored at 1 second, makes room.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup("old", t0 + seconds(21)).has_value());
  for (const char* key : {"new", "fourth", "fifth"}) EXPECT_TRUE(cache.lookup(key, t0 + seconds(21))) << key;
  // Replacing a key never evicts another.
  cache.store("new", 6, 600, t0 + seconds(22));
  EXPECT_EQ(cache.lookup("new", t0 + seconds(22)), 6);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(WebSearchCacheTest, EquivalentSearchesShareAKey) {
  auto a = web_search_request({{"query", " rust "}, {"domains", {"https://www.B.com/x", "a.com", "b.com", 7}}});
  auto b = web_search_request({{"query", "rust"}, {"domains", {"a.com", "b.com"}}, {"count", 5}, {"recency", "  "}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(web_search_cache_key(SearchProvider::Brave, *a), web_search_cache_key(SearchProvider::Brave, *b));
  EXPECT_NE(web_search_cache_key(SearchProvider::Brave, *a), web_search_cache_key(SearchProvider::Tavily, *a));
  EXPECT_EQ(web_search_cache_key(SearchProvider::Brave, *a),
            R"({"count":5,"domains":["a.com","b.com"],"provider":"brave","query":"rust","recency":null})");

  struct Count {
    nlohmann::json given;
    std::uint64_t searched;
  };
  // Whole numbers are held to 1 through 20; negative, fractional and text values fall back to 5.
  for (const Count c : {Count{0, 1}, Count{50, 20}, Count{-1, 5}, Count{2.5, 5}, Count{"3", 5}}) {
    auto request = web_search_request({{"query", "q"}, {"count", c.given}});
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->count, c.searched) << c.given;
  }
  // Domains given as a string instead of an array are ignored, not refused.
  EXPECT_TRUE(web_search_request({{"query", "q"}, {"domains", "a.com"}})->domains.empty());
  for (const auto& bad : {nlohmann::json{{"query", 5}}, nlohmann::json{{"query", " "}}, nlohmann::json::array()})
    EXPECT_EQ(web_search_request(bad).error(), "query is required.");
  EXPECT_EQ(normalize_search_domain("HTTPS://Example.com/x"), "https:");
  EXPECT_EQ(normalize_search_domain(" http://https://www.www.Example.COM "), "example.com");
}

}  // namespace
}  // namespace morvane::web
