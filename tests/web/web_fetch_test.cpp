/*
 * Checks fetching a web page from end to end: refusal of private targets, redirects, and the
 * result for each kind of content. Two local servers take part. One plays a public site whose name
 * and address are admitted through environment variables; the other stands for a private target
 * and counts requests, so a count of zero shows that it was not reached. The variables have to be
 * set before a fetch and are removed after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"
#include "fake_site.hpp"
#include "web/fetch_target_guard.hpp"
#include "web/web_fetch.hpp"

namespace morvane::web::web_fetch_test {
namespace {

using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

// A public-looking origin "site.test" on 127.0.0.2 (known only to the test
// resolver), and a recorder on 127.0.0.1 that nothing may reach.
class WebFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("MORVANE_TEST_RESOLVE", "site.test=127.0.0.2", 1);
    ::setenv("MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2", 1);
    // The page for a path is built when the request arrives, because the redirect to the recorder
    // needs that server's address.
    origin_.set_responder(
        [this](const RecordedRequest& request) { return testing::site_page(request.path, recorder_.url("/")); });
  }
  void TearDown() override {
    // The proxy variables are set by a single test but removed here, so they are cleared even if
    // that test stops at a failed assertion.
    for (const char* name : {"MORVANE_TEST_RESOLVE", "MORVANE_TEST_PUBLIC_ADDRESS", "http_proxy", "https_proxy"})
      ::unsetenv(name);
  }

  // The port is known only once the server runs, so test addresses are built here instead of being
  // constants.
  std::string site(const std::string& path) const { return fmt::format("http://site.test:{}{}", origin_.port(), path); }

  FakeProviderServer origin_{{.address = "127.0.0.2"}};
  FakeProviderServer recorder_;
};

// A success is returned as text too, so an unexpected one fails the comparison and shows its
// content.
std::string failure(const json& arguments) {
  auto result = fetch_web_page(arguments);
  return result ? "succeeded: " + result->dump() : result.error();
}

TEST_F(WebFetchTest, RefusedTargetsSendNothing) {
  struct Case {
    json arguments;
    std::string_view text;
  };
  // Host names are compared without regard to case, and names under localhost count as localhost.
  // An IPv6 address that wraps an IPv4 one is judged by the inner address. The mode is
  // case-sensitive, and a url that is not a string counts as missing.
  const Case cases[] = {
      {{{"url", "http://LOCALHOST:8080/"}}, kLocalhostBlocked},
      {{{"url", "http://docs.localhost/"}}, kLocalhostBlocked},
      {{{"url", "http://[::1]/"}}, kPrivateTargetBlocked},
      {{{"url", "http://[::ffff:10.0.0.1]/"}}, kPrivateTargetBlocked},
      {{{"url", "http://0.1.2.3/"}}, kPrivateTargetBlocked},
      {{{"url", "http://127.0.0.1:1/"}}, kPrivateTargetBlocked},
      {{{"url", "ftp://x/"}}, kOnlyHttpAllowed},
      {{{"url", "http://site.test/"}, {"extractMode", "Markdown"}}, kExtractModeInvalid},
      {{{"url", 5}}, kUrlRequired},
      {json::array(), kUrlRequired},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.arguments), c.text) << c.arguments;
  // Adding both counts shows that no refused target reached either server.
  EXPECT_EQ(origin_.request_count() + recorder_.request_count(), 0u);
}

TEST_F(WebFetchTest, AddressClasses) {
  for (const char* address : {"0.0.0.1", "10.1.2.3", "127.0.0.1", "169.254.1.1", "172.31.0.1", "192.168.0.1",
                              "224.0.0.1", "255.255.255.255", "192.0.2.1", "198.51.100.1", "203.0.113.9", "::",
                              "::1", "fe80::1", "fd00::1", "ff02::1", "2001:db8::1", "::ffff:192.168.1.1"})
    EXPECT_FALSE(check_target_address(address).has_value()) << address;
  for (const char* address : {"8.8.8.8", "100.64.0.1", "240.0.0.1", "172.32.0.1", "2606:4700::1", "::ffff:8.8.4.4"})
    EXPECT_TRUE(check_target_address(address).has_value()) << address;
}

TEST_F(WebFetchTest, RedirectsAreFollowedByHandWithTheGuardOnEveryHop) {
  // Five redirects are the most that are followed, and the reported url is the page finally
  // reached, not the one asked for.
  auto five = fetch_web_page({{"url", site("/hop/5")}});
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_EQ((*five)["status"], 200);
  EXPECT_EQ((*five)["url"], site("/hop/0"));
  EXPECT_EQ((*five)["content"], "arrived");

  EXPECT_EQ(failure({{"url", site("/hop/6")}}), kTooManyRedirects);
  // The first address is allowed and only the redirect leads to the recorder, so this holds only
  // if the guard runs again on each new target.
  EXPECT_EQ(failure({{"url", site("/to-recorder")}}), kPrivateTargetBlocked);
  EXPECT_EQ(failure({{"url", site("/no-location")}}), kRedirectWithoutLocation);
  EXPECT_EQ(failure({{"url", site("/missing")}}), "Fetch failed with HTTP status 404.");
  EXPECT_EQ(recorder_.request_count(), 0u);

  // Proxies from the environment are not taken: the name was checked here.
  ::setenv("http_proxy", recorder_.base_url().c_str(), 1);
  ::setenv("https_proxy", recorder_.base_url().c_str(), 1);
  auto proxied = fetch_web_page({{"url", site("/hop/1")}});
  ASSERT_TRUE(proxied.has_value()) << proxied.error();
  // Had the proxy been used, the recorder would have counted the request.
  EXPECT_EQ(recorder_.request_count(), 0u);
}

TEST_F(WebFetchTest, ContentShapes) {
  auto page = fetch_web_page({{"url", site("/a/b")}});
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ((*page)["content"], fmt::format("# Title\nun believ able [D\\]]({})", site("/docs")));
  EXPECT_EQ((*page)["links"], json::array({{{"text", "D]"}, {"title", nullptr}, {"url", site("/docs")}}}));
  EXPECT_EQ((*page)["extractMode"], "markdown");
  EXPECT_EQ((*page)["linksTruncated"], false);
  EXPECT_EQ((*page)["supported"], true);

  auto text = fetch_web_page({{"url", site("/a/b")}, {"extractMode", "text"}, {"maxChars", 0}});
  ASSERT_TRUE(text.has_value());
  // A limit of 0 is raised to 1, so one character comes back. The total still describes the whole
  // text: 5 for "Title", 1 line end and 17 for the second line make 23.
  EXPECT_EQ((*text)["content"], "T");
  EXPECT_EQ((*text)["returnedChars"], 1);
  EXPECT_EQ((*text)["totalChars"], 23);
  EXPECT_EQ((*text)["truncated"], true);

  auto data = fetch_web_page({{"url", site("/data.json")}});
  ASSERT_TRUE(data.has_value());
  // JSON is returned in text mode even though markdown is the default, and without a links field.
  EXPECT_EQ((*data)["extractMode"], "text");
  EXPECT_EQ((*data)["content"], "{\n\"a\": 1\n}");
  EXPECT_FALSE(data->contains("links"));

  auto pdf = fetch_web_page({{"url", site("/doc.pdf")}});
  ASSERT_TRUE(pdf.has_value());
  // An unsupported type is a successful call whose result says so, not an error.
  EXPECT_EQ(*pdf, json({{"bytesRead", 8}, {"contentType", "application/pdf"}, {"error", "unsupported-content"},
                        {"message", kContentUnsupported}, {"status", 200}, {"supported", false},
                        {"truncated", false}, {"url", site("/doc.pdf")}}));

  auto exact = fetch_web_page({{"url", site("/exact")}});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ((*exact)["truncated"], false);
  EXPECT_EQ((*exact)["content"], "ok");

  auto over = fetch_web_page({{"url", site("/over")}});
  ASSERT_TRUE(over.has_value());
  // Reading stops at kFetchBodyBytes. The result here is a message that the bytes are not UTF-8,
  // with the truncation flag still set.
  EXPECT_EQ((*over)["message"], kContentNotUtf8);
  EXPECT_EQ((*over)["truncated"], true);
  EXPECT_EQ((*over)["bytesRead"], kFetchBodyBytes);
}

}  // namespace
}  // namespace morvane::web::web_fetch_test
