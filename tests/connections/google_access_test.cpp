/*
 * Checks how a stored Google connection becomes a usable access token, and how a connection is
 * given up. Each fixture test stores a row and its tokens with connect(), calls the service, then
 * reads both the requests the fake server received and what is left in the database. Token and
 * revocation traffic goes to the fake because SetUp replaces their origins before a call is made.
 * The last test covers the expiry arithmetic alone and needs no fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "connections/google_access.hpp"
#include "connections/internal_tool_connection.hpp"
#include "connections/oauth_token_secrets.hpp"
#include "connections_fixture.hpp"
#include "fake_google.hpp"
#include "net/service_endpoints.hpp"
#include "utils/time.hpp"

namespace morvane::connections::testing {
namespace {

class GoogleAccessTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    ::setenv("MORVANE_TEST_GOOGLE_OAUTH_FILE", write_client_file(folder_).c_str(), 1);
    for (auto service : {endpoints::OutsideService::GoogleToken, endpoints::OutsideService::GoogleRevocation})
      ASSERT_TRUE(endpoints::set_service_origin_for_tests(service, google_.base_url()));
  }
  // The origins and the environment variable are process-wide, so they are put back here;
  // otherwise a later test would still point at this test's fake server.
  void TearDown() override {
    endpoints::reset_service_origins_for_tests();
    ::unsetenv("MORVANE_TEST_GOOGLE_OAUTH_FILE");
    ConnectionsTest::TearDown();
  }

  // A Gmail row whose token expires `seconds` from now, with its tokens.
  std::string connect(std::int64_t seconds, std::optional<std::string> refresh = std::string("rt-stored")) {
    // The result is nested: the outer layer holds an overflow error, the inner one is empty when
    // no lifetime was given. A number is passed here, so both layers are unwrapped below.
    auto expiry = oauth_token_expiry(seconds);
    auto id = internal_tools_upsert(db(), {.provider = "google", .service = "gmail", .status = "connected",
                                           .scope_profile = "read", .granted_scopes_json = R"(["openid"])",
                                           .account_email = "ada@example.test", .expires_at = **expiry});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(store_oauth_tokens(store(), *id, {"at-stored", refresh, "idt-stored", std::nullopt}).has_value());
    return *id;
  }

  FakeGoogle google_;
};

TEST_F(GoogleAccessTest, TokenExpiringWithinThirtySecondsIsRefreshedKeepingTheRefreshToken) {
  // 31 seconds is just outside the thirty-second margin, so the stored token is handed out without
  // a request; 29 below falls inside it.
  connect(31);
  EXPECT_EQ(google_access_token(service(), "gmail"), "at-stored");
  EXPECT_TRUE(google_.requests_to("/token").empty());

  const std::string id = connect(29);
  // The reply carries a different refresh token and scope, and neither an id token nor a lifetime,
  // so the checks below show which stored values survive a refresh.
  google_.enqueue_token_reply(
      ScriptedResponse::json(200, R"({"access_token":"at-new","refresh_token":"rt-other","scope":"x"})"));
  EXPECT_EQ(google_access_token(service(), "gmail"), "at-new");
  const auto refresh = google_.requests_to("/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body,
            fmt::format("client_id={}&client_secret={}&refresh_token=rt-stored&grant_type=refresh_token", kClientId,
                        kClientSecret));
  auto tokens = load_oauth_tokens(store(), "google", id, std::nullopt);
  ASSERT_TRUE(tokens.has_value() && tokens->has_value());
  EXPECT_EQ((*tokens)->refresh_token, "rt-stored");
  // The old id token is dropped, not carried over, when the reply has none.
  EXPECT_FALSE((*tokens)->id_token.has_value());
  // No lifetime in the reply: no expiry, no further refresh.
  auto row = internal_tools_get_by_id(db(), id);
  EXPECT_FALSE((*row)->expires_at.has_value());
  EXPECT_EQ((*row)->account_email, "ada@example.test");
  EXPECT_EQ((*row)->granted_scopes, std::vector<std::string>{"openid"});
  EXPECT_EQ(google_access_token(service(), "gmail"), "at-new");
  EXPECT_EQ(google_.requests_to("/token").size(), 1u);

  // A refused refresh fails the call and changes nothing.
  connect(-5);
  google_.enqueue_token_reply(ScriptedResponse::json(400, R"({"error":"invalid_grant"})"));
  EXPECT_EQ(google_access_token(service(), "gmail").error(),
            "Google token refresh failed: invalid_grant (HTTP 400).");
}

TEST_F(GoogleAccessTest, MissingConnectionsAndTokensAreNamed) {
  EXPECT_EQ(google_access_token(service(), "google_drive").error(), "Google Drive is not connected.");
  EXPECT_EQ(google_access_token(service(), "calendar").error(), "Unsupported Google service 'calendar'");
  // Expired and without a refresh token, the connection cannot be renewed, so the user is told to
  // reconnect.
  connect(-5, std::nullopt);
  EXPECT_EQ(google_access_token(service(), "gmail").error(), "Gmail requires reconnect.");
}

TEST_F(GoogleAccessTest, DisconnectRevokesTheAccessTokenWithoutARefreshToken) {
  const std::string id = connect(600, std::nullopt);
  // A failing revocation must not keep the account: the disconnect still succeeds and the row
  // goes.
  google_.revocation_status(503);
  ASSERT_TRUE(disconnect_internal_tool_connection_service(service(), id).has_value());
  const auto revoked = google_.requests_to("/revoke");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].body, "token=at-stored");
  EXPECT_EQ(row_count(), 0);
  EXPECT_FALSE(internal_tools_get_by_id(db(), id)->has_value());
  EXPECT_EQ(disconnect_internal_tool_connection_service(service(), id).error(),
            fmt::format("Internal tool connection '{}' was not found", id));
}

TEST(OAuthTokenExpiryTest, LifetimesBecomeRfc3339Times) {
  EXPECT_EQ(*oauth_token_expiry(std::nullopt), std::nullopt);
  auto hour = oauth_token_expiry(3600);
  ASSERT_TRUE(hour.has_value() && hour->has_value());
  const auto when = parse_utc_timestamp(**hour);
  ASSERT_TRUE(when.has_value()) << when.error();
  const auto ahead = *when - std::chrono::system_clock::now();
  // Time passes between the two clock readings, so the distance is at most 3600 seconds; the lower
  // bound leaves ten seconds for a slow machine.
  EXPECT_GT(ahead, std::chrono::seconds(3590));
  EXPECT_LE(ahead, std::chrono::seconds(3600));
  // A trillion seconds is over 31,000 years, past the four-digit years RFC 3339 can write.
  EXPECT_EQ(oauth_token_expiry(1'000'000'000'000).error(), "Token expiry timestamp overflowed.");
}

}  // namespace
}  // namespace morvane::connections::testing
