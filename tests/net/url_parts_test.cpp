/*
 * Checks how URLs are resolved and split, then how service origins are replaced for tests. The
 * replaced origins are shared state that later lookups read, so the last test resets them before
 * it ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/service_endpoints.hpp"
#include "net/url_host.hpp"

namespace morvane::net {
namespace {

TEST(UrlPartsTest, ReferencesResolveAgainstTheirBase) {
  struct Case {
    std::string base;
    std::string reference;
    std::string url;
  };
  // A relative reference replaces the last segment of the base path: c?x=1 against /a/b gives
  // /a/c?x=1. An empty path becomes a slash, and the host keeps its case here, unlike in url_parts
  // below, which lowers it.
  const Case cases[] = {
      {"http://site.test:81/a/b", "/docs", "http://site.test:81/docs"},
      {"http://site.test/a/b", "c?x=1", "http://site.test/a/c?x=1"},
      {"http://site.test/a/b", "https://Other.TEST", "https://Other.TEST/"},
      {"http://site.test", "http://site.test", "http://site.test/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.reference).value_or("failed"), c.url) << c.reference;
  EXPECT_FALSE(resolve_url("not a url", "x").has_value());

  auto parts = url_parts("HTTP://Site.Test:8080/p?q=a+b");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->scheme, "http");
  EXPECT_EQ(parts->host, "site.test");
  EXPECT_EQ(parts->port, "8080");
  EXPECT_EQ(parts->path, "/p");
  EXPECT_EQ(parts->query, "q=a+b");
  EXPECT_EQ(url_parts("ftp://x/")->scheme, "ftp");
  // 99999 is above 65535, the highest port number.
  EXPECT_FALSE(url_parts("http://127.0.0.1:99999/").has_value());
}

TEST(UrlPartsTest, TestOriginsTakeLoopbackOnlyAndAllOrNothing) {
  using endpoints::OutsideService;
  // The brave entry is acceptable by itself, but the tavily one is not loopback, so neither is
  // applied and brave keeps its default.
  EXPECT_FALSE(endpoints::apply_service_origins_for_tests("brave=http://127.0.0.1:9,tavily=https://api.example").has_value());
  EXPECT_EQ(endpoints::service_base_url(OutsideService::BraveSearch), "https://api.search.brave.com");
  EXPECT_FALSE(endpoints::apply_service_origins_for_tests("nosuch=http://127.0.0.1:9").has_value());
  ASSERT_TRUE(endpoints::apply_service_origins_for_tests("google_token=http://127.0.0.1:9,tavily=http://localhost:8").has_value());
  // Only the origin is replaced; the service's own path, /token, stays.
  EXPECT_EQ(endpoints::service_base_url(OutsideService::GoogleToken), "http://127.0.0.1:9/token");
  EXPECT_EQ(endpoints::service_base_url(OutsideService::Tavily), "http://localhost:8");
  endpoints::reset_service_origins_for_tests();
  EXPECT_EQ(endpoints::service_base_url(OutsideService::GoogleToken), "https://oauth2.googleapis.com/token");
}

}  // namespace
}  // namespace morvane::net
