/*
 * Passes raw request texts straight to oauth_loopback_respond, with no socket, and checks the
 * session it leaves in the table together with the complete HTTP reply. Each case gets a fresh
 * table with one pending session; a final check starts from a cancelled one.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "connections/oauth_loopback.hpp"

namespace morvane::connections {
namespace {

// What one request text does to a pending session, and the page it gets.
TEST(OAuthLoopbackTest, CallbackRecordsTheOutcomeOfAPendingSessionOnly) {
  struct Case {
    std::string request;
    OAuthSessionState status;
    std::string detail;  // the code, or the failure
    std::string_view page;
  };
  // The first code wins and is form-decoded, so a%2Fb+c becomes "a/b c" and the later "second" is
  // ignored. An error outranks a code in the same query. The last target, whose port exceeds
  // 65535, leaves the session pending and gets the other page.
  const Case cases[] = {
      {"GET /?code=a%2Fb+c&state=s1&code=second HTTP/1.1\r\n\r\n", OAuthSessionState::Authorized, "a/b c",
       kConnectionReceivedPage},
      {"GET /any/path?error=access_denied&code=c HTTP/1.1\r\n", OAuthSessionState::Failed,
       "Authorization failed: access_denied", kConnectionReceivedPage},
      {"GET /?state=s1 HTTP/1.1\r\n", OAuthSessionState::Failed, "Authorization callback did not include a code.",
       kConnectionReceivedPage},
      {"GET", OAuthSessionState::Failed, "Authorization failed: invalid_request", kConnectionReceivedPage},
      {"", OAuthSessionState::Failed, "Authorization failed: invalid_request", kConnectionReceivedPage},
      {"GET :99999/?code=c&state=s HTTP/1.1\r\n", OAuthSessionState::Pending, "", kInvalidCallbackPage},
  };
  for (const auto& c : cases) {
    OAuthSessionTable table;
    table.sessions["oauth-1"] = PendingOAuthSession{};
    const std::string reply = oauth_loopback_respond(table, "oauth-1", c.request);
    EXPECT_EQ(reply, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                 "{}\r\nConnection: close\r\n\r\n{}",
                                 c.page.size(), c.page))
        << c.request;
    const auto& session = table.sessions["oauth-1"];
    EXPECT_EQ(session.status, c.status) << c.request;
    // Only an authorized session is compared by its code. The pending case compares failure with
    // an empty string, so it also proves that no failure was recorded.
    EXPECT_EQ(c.status == OAuthSessionState::Authorized ? session.code : session.failure, c.detail) << c.request;
  }
  // These sizes pin the page texts, so any edit that changes their length has to update them here.
  EXPECT_EQ(kConnectionReceivedPage.size(), 109u);
  EXPECT_EQ(kInvalidCallbackPage.size(), 90u);

  // A cancelled session stays cancelled whatever the browser sends later.
  OAuthSessionTable table;
  table.sessions["oauth-1"].status = OAuthSessionState::Cancelled;
  oauth_loopback_respond(table, "oauth-1", "GET /?code=c&state=s HTTP/1.1\r\n");
  EXPECT_EQ(table.sessions["oauth-1"].status, OAuthSessionState::Cancelled);
}

}  // namespace
}  // namespace morvane::connections
