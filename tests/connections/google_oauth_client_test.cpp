/*
 * Checks two helpers of the Google OAuth client from tables of inputs, with no server or database:
 * one turns a refused HTTP reply into a message for the user, the other turns a service and a
 * scope profile into the list of scopes to ask for.
 */
#include <gtest/gtest.h>

#include <string>

#include "connections/google_oauth_client.hpp"

namespace morvane::connections {
namespace {

TEST(GoogleOAuthClientTest, RefusedRepliesBecomeLabelledTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string text;
  };
  // A blank body leaves just the status. A string error gives its code, followed by the
  // description unless that is empty. Everything else, such as an error that is an object or a
  // body that is not a JSON object, is quoted after trimming.
  const Case cases[] = {
      {401, "", "Google token refresh failed with HTTP 401."},
      {401, " \n\t", "Google token refresh failed with HTTP 401."},
      {400, R"({"error":"invalid_grant","error_description":""})", "Google token refresh failed: invalid_grant (HTTP 400)."},
      {400, R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "Google token refresh failed: invalid_grant: Bad Request (HTTP 400)."},
      {400, R"( {"error":{"code":400}} )", R"(Google token refresh failed with HTTP 400: {"error":{"code":400}})"},
      {502, "<html>gateway</html>", "Google token refresh failed with HTTP 502: <html>gateway</html>"},
      {500, "[1]", "Google token refresh failed with HTTP 500: [1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(google_http_error("Google token refresh", c.status, c.body), c.text) << c.body;
}

TEST(GoogleOAuthClientTest, ScopeProfilesAreComparedExactly) {
  const std::string api = "https://www.googleapis.com/auth/";
  auto write = google_scope_profile_scopes("google_drive", "write");
  ASSERT_TRUE(write.has_value());
  // Vector equality also fixes the order: identity scopes first, then the Drive read scopes, then
  // the two that allow writing.
  EXPECT_EQ(*write, (std::vector<std::string>{"openid", "email", "profile", api + "drive.readonly",
                                              api + "drive.metadata.readonly", api + "documents",
                                              api + "spreadsheets"}));
  auto read = google_scope_profile_scopes("google_drive", "read");
  ASSERT_TRUE(read.has_value());
  // Three identity scopes and two for reading Drive, so 5 against 7 for write.
  EXPECT_EQ(read->size(), 5u);
  auto gmail = google_scope_profile_scopes("gmail", "read");
  ASSERT_TRUE(gmail.has_value());
  EXPECT_EQ(gmail->back(), api + "gmail.readonly");

  struct Refused {
    std::string service;
    std::string profile;
    std::string text;
  };
  // Names match by exact case, so 'Write' and 'Gmail' are refused. An unknown service is reported
  // by itself; a known service with a bad profile names both.
  const Refused refused[] = {
      {"gmail", "write", "Unsupported Google scope profile 'write' for service 'gmail'"},
      {"google_drive", "Write", "Unsupported Google scope profile 'Write' for service 'google_drive'"},
      {"Gmail", "read", "Unsupported Google service 'Gmail'"},
      {"calendar", "read", "Unsupported Google service 'calendar'"},
  };
  for (const auto& r : refused) {
    auto scopes = google_scope_profile_scopes(r.service, r.profile);
    // Stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(scopes.has_value()) << r.service;
    EXPECT_EQ(scopes.error(), r.text);
  }
}

}  // namespace
}  // namespace morvane::connections
