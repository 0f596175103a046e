/*
 * Checks when a stored enterprise access token is used as it is, when it is refreshed, and what
 * the connection row permits and records. The fixture saves a connection row, puts its tokens in
 * the secret store and tells the fake service the refresh token. Tests then set the service's
 * clock or script an answer for enterprise/token, ask for a token, and look at the result, the
 * requests sent and what was stored. The checks on roles and sync status at the end use the same
 * fixture under a second name.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/connection_rows.hpp"
#include "enterprise_test_support.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {
namespace {

using morvane::testing::ScriptedResponse;
using std::chrono::seconds;

// The parse result is used unchecked, so the text must be a valid timestamp.
std::chrono::system_clock::time_point at(const std::string& text) { return *parse_utc_timestamp(text); }

TEST(AccessTokenFreshness, OnlyAnExpiryMoreThanSixtySecondsAheadIsFresh) {
  const auto now = at("2030-01-01T00:00:00Z");
  struct Case {
    std::string expiry;
    bool fresh;
  };
  // Against a clock of 00:00:00, an expiry at 00:01:00 is exactly 60 seconds ahead and already
  // stale, while 00:01:01 is fresh. The offset is taken into account: 02:01:01+02:00 is 00:01:01
  // in UTC.
  for (const auto& c : std::vector<Case>{{"2030-01-01T00:01:00Z", false},
                                         {"2030-01-01T00:01:01Z", true},
                                         {"2030-01-01T00:00:59.5Z", false},
                                         {"2030-01-01T02:01:01+02:00", true},
                                         {"2029-12-31T23:00:00Z", false}}) {
    auto fresh = access_token_is_fresh(c.expiry, now);
    ASSERT_TRUE(fresh.has_value()) << c.expiry;
    EXPECT_EQ(*fresh, c.fresh) << c.expiry;
  }
  // An expiry that cannot be read is an error with the bad text in it, not merely a stale token.
  auto bad = access_token_is_fresh("tomorrow", now);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Stored enterprise token expiry is invalid: invalid RFC 3339 timestamp 'tomorrow'");
}

// A phrase counts wherever it stands in the text, with words before or after it.
TEST(ArtifactTokenFailure, RecognisesTheFourPhrasesExactly) {
  for (const char* text : {"Invalid artifact bearer token (request id: r)", "x Artifact desktop connection is no longer active",
                           "Artifact token does not include usage:write", "Morvane enterprise service returned 401 Unauthorized"})
    EXPECT_TRUE(is_artifact_token_failure(text)) << text;
  // The match is case-sensitive, and neither another status code nor a bare 401 in a different
  // sentence is enough.
  for (const char* text : {"invalid artifact bearer token", "Morvane enterprise service returned 403 Forbidden",
                           "Could not reach Morvane enterprise service: 401"})
    EXPECT_FALSE(is_artifact_token_failure(text)) << text;
}

class ArtifactToken : public testing::ServiceFixture {
 protected:
  // An active connection "e1" holding access token "a0", refresh token "r0"
  // and `expiry`.
  void connect(const std::optional<std::string>& expiry) {
    BackendEnterpriseConnectResponse answer{.enterprise_id = "e1",
                                            .enterprise_name = "Org",
                                            .enterprise_domain = std::nullopt,
                                            .enterprise_user_id = "u",
                                            .email = "a@example.com",
                                            .role = "member",
                                            .artifact_access_token = "a0",
                                            .artifact_refresh_token = "r0",
                                            .access_token_expires_at = expiry,
                                            .desktop_diagnostics_token = std::nullopt};
    ASSERT_TRUE(save_connection_row(*db_, answer, "2029-12-31T00:00:00Z").has_value());
    // The row, the secret store and the fake service have to agree on "r0", since a refresh takes
    // the token from the store and sends it to the service.
    ASSERT_TRUE(store_connection_tokens(service().secrets, "e1", "a0", std::string("r0"), std::nullopt).has_value());
    fake_.set_refresh_token("r0");
  }
};

TEST_F(ArtifactToken, ATokenSixtySecondsFromExpiryIsRefreshedOneSixtyOneAheadIsUsed) {
  // A fixed clock makes the one-second difference between the two halves of this test exact.
  service().clock = [] { return at("2030-01-01T00:00:00Z"); };
  connect("2030-01-01T00:01:01Z");
  EXPECT_EQ(service().artifact_token("e1"), "a0");
  EXPECT_TRUE(fake_.requests_to("enterprise/token").empty());

  // Connecting again under the same id sets the expiry to exactly 60 seconds ahead, the last
  // moment that counts as stale.
  connect("2030-01-01T00:01:00Z");
  fake_.set_refresh_answer(false, std::nullopt);
  auto token = service().artifact_token("e1");
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(*token, fake_.access_token());
  const auto sent = fake_.requests_to("enterprise/token");
  ASSERT_EQ(sent.size(), 1u);
  // The refresh token in the body is the credential here, and the stale access token is not sent
  // along.
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  EXPECT_EQ(sent[0].body,
            R"({"enterprise_id":"e1","desktop_client_id":"11111111-2222-4333-8444-555555555555","artifact_refresh_token":"r0"})");
  // No expiry came back: the old one stays, the refresh token too, and the
  // next call refreshes again.
  EXPECT_EQ(load_token_expiry(*db_).value(), std::optional<std::string>("2030-01-01T00:01:00Z"));
  ASSERT_TRUE(service().artifact_token("e1").has_value());
  ASSERT_EQ(fake_.requests_to("enterprise/token").size(), 2u);
  EXPECT_NE(fake_.requests_to("enterprise/token")[1].body.find(R"("artifact_refresh_token":"r0")"), std::string::npos);
}

TEST_F(ArtifactToken, CallersFindingItStaleTogetherShareOneRefreshAndTheExpiryIsKeptAsSent) {
  // With no stored expiry the token cannot be taken as fresh, so both callers need a refresh.
  connect(std::nullopt);
  // The delay of 300 milliseconds keeps the first refresh under way while the second caller
  // arrives.
  fake_.script("enterprise/token", ScriptedResponse::json(200, R"({"artifact_access_token":"a1","artifact_refresh_token":"r1","access_token_expires_at":"2030-01-01T02:00:00+02:00"})")
                                       .delayed(std::chrono::milliseconds(300)));
  // The new expiry, 02:00 at +02:00, is midnight UTC and so an hour ahead of this clock. That
  // makes "a1" fresh for the caller that waited.
  service().clock = [] { return at("2029-12-31T23:00:00Z"); };
  // The async policy forces a thread for each call. The default policy could put both off until
  // get(), where they would run one after the other and prove nothing about sharing.
  auto first = std::async(std::launch::async, [&] { return service().artifact_token("e1"); });
  auto second = std::async(std::launch::async, [&] { return service().artifact_token("e1"); });
  EXPECT_EQ(first.get(), "a1");
  EXPECT_EQ(second.get(), "a1");
  EXPECT_EQ(fake_.requests_to("enterprise/token").size(), 1u);
  // The stored text keeps its +02:00 offset and is not rewritten in UTC.
  EXPECT_EQ(load_token_expiry(*db_).value(), std::optional<std::string>("2030-01-01T02:00:00+02:00"));
  EXPECT_EQ(secrets::secret_lookup(service().secrets, connection_token_key("e1", "refresh_token")).value(),
            std::optional<std::string>("r1"));
}

TEST_F(ArtifactToken, WithoutARefreshTokenNothingIsSent) {
  connect("2000-01-01T00:00:00Z");
  // Removed after connecting, so the row still shows an active connection with a long-expired
  // token but there is nothing to refresh it with.
  ASSERT_TRUE(secrets::secret_delete(service().secrets, connection_token_key("e1", "refresh_token")).has_value());
  EXPECT_EQ(service().artifact_token("e1"), std::unexpected(std::string("Enterprise artifact token is not available.")));
  EXPECT_TRUE(fake_.requests().empty());
  // The stale token went anyway.
  EXPECT_EQ(secrets::secret_lookup(service().secrets, connection_token_key("e1", "access_token")).value(),
            std::optional<std::string>());
}

TEST_F(ArtifactToken, ARefusedRefreshIsTheServiceMessageWithoutTheRefreshToken) {
  connect(std::nullopt);
  // The answer repeats the refresh token in its message. The error must carry that message with
  // "r0" replaced, and with the id from the x-request-id header added at the end.
  fake_.script("enterprise/token",
               ScriptedResponse::json(401, R"({"message":"token r0 is revoked"})").with_header("x-request-id", "q9"));
  EXPECT_EQ(service().artifact_token("e1"), std::unexpected(std::string("token [redacted] is revoked (request id: q9)")));
}

}  // namespace
}  // namespace morvane::enterprise

namespace morvane::enterprise {
namespace {

using ConnectionChecks = ArtifactToken;

// ConnectionChecks is an alias of ArtifactToken, so connect() and the fake service are available
// here too.
TEST_F(ConnectionChecks, PublishingNeedsAnActiveOwnerOrAdmin) {
  // Nothing has been connected yet, so both checks fail on the missing connection before a role
  // comes into play.
  EXPECT_EQ(service().require_publisher_connection(),
            std::unexpected(std::string("No active enterprise connection is available.")));
  EXPECT_EQ(service().require_active_connection(),
            std::unexpected(std::string("No active enterprise connection is available.")));
  connect(std::nullopt);
  EXPECT_EQ(service().require_active_connection(), std::string("e1"));
  // Roles are compared exactly, so "Owner" is refused like "member" or an empty role.
  for (const auto& [role, allowed] : std::vector<std::pair<std::string, bool>>{
           {"owner", true}, {"admin", true}, {"Owner", false}, {"member", false}, {"", false}}) {
    // The role is changed in the row itself, without connecting again. The check has to follow the
    // stored value from one call to the next.
    auto changed = db::db_write(*db_, "test.role", "test", [&](db::Transaction& tx) {
      return tx.run("UPDATE enterprise_connections SET role = ?1", role);
    });
    ASSERT_TRUE(changed.has_value());
    auto checked = service().require_publisher_connection();
    EXPECT_EQ(checked.has_value(), allowed) << role;
    if (!allowed) {
      EXPECT_EQ(checked.error(), "Only organization owners and admins can publish processes to enterprise");
    }
  }
}

TEST_F(ConnectionChecks, OnlySyncedMovesTheLastSyncTime) {
  connect(std::nullopt);
  ASSERT_TRUE(service().update_sync_status("synced", std::nullopt).has_value());
  auto synced = service().load_active_connection();
  ASSERT_TRUE(synced.has_value() && synced->last_sync_at.has_value());
  EXPECT_EQ(synced->sync_status, "synced");
  // A status other than "synced" still replaces the status and the error text, but must leave the
  // time of the last good sync as it was.
  ASSERT_TRUE(service().update_sync_status("stale", std::string("manifest failed")).has_value());
  auto stale = service().load_active_connection();
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->last_sync_at, synced->last_sync_at);
  EXPECT_EQ(stale->last_error, "manifest failed");
  EXPECT_EQ(stale->sync_status, "stale");
}

}  // namespace
}  // namespace morvane::enterprise
