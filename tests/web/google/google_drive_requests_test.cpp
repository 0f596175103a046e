/*
 * Checks the encoding of ids in request paths and the thin Drive and Gmail calls built on it. Each
 * call test registers a reply by path alone, runs the call, and compares the recorded target,
 * query included, as an exact string. Successful replies must come back as the same JSON, and
 * failures as one line of status and body from which the token has been removed.
 */
#include <gtest/gtest.h>

#include <string>

#include "google_api_fixture.hpp"
#include "utils/json/decode_json_body.hpp"
#include "web/google/google_drive_requests.hpp"
#include "web/google/google_request.hpp"

namespace morvane::web::testing::google_drive_requests_test {
namespace {

using nlohmann::json;

TEST(GoogleRequestTest, PathSegmentsCannotEndTheSegmentOrStartAQuery) {
  struct Case {
    std::string id;
    std::string segment;
    std::string unreserved;
  };
  // The segment encoder leaves characters such as ', ! and : alone, while the stricter one keeps
  // only letters, digits and "-._~". Both encode a segment that is exactly "..", because a plain
  // one would mean the parent path; dots inside a longer id stay as they are.
  const Case cases[] = {
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"Bob's list!A1:Z2", "Bob's%20list!A1:Z2", "Bob%27s%20list%21A1%3AZ2"},
      {"#%\\ é", "%23%25%5C%20%C3%A9", "%23%25%5C%20%C3%A9"},
      {"..", "%2E%2E", "%2E%2E"},
      {"a..b~_-", "a..b~_-", "a..b~_-"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode_path_segment(c.id), c.segment) << c.id;
    EXPECT_EQ(percent_encode_unreserved(c.id), c.unreserved) << c.id;
  }
  const auto request = google_request("GET", "https://x.test/", "tok");
  EXPECT_EQ(request.headers, (net::HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_FALSE(request.follow_redirects);
  EXPECT_EQ(request.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(request.total_timeout, std::chrono::seconds(60));
}

class DriveRequestsTest : public GoogleApiTest {};

TEST_F(DriveRequestsTest, ReadsSendTheirPathsAndQueriesInOrderAndReturnTheReplyUnchanged) {
  // The unlisted "extra" object is there to show that unknown fields survive the call.
  const std::string files = R"({"files":[{"id":"f1","name":"Plan","extra":{"z":1,"a":[2]}}],"nextPageToken":"n"})";
  api_.reply("GET", "/drive/v3/files", 200, files);
  api_.reply("GET", "/drive/v3/files/a%2Fb%3Fc", 200, R"({"id":"a/b?c"})");
  api_.reply("GET", "/drive/v3/about", 200, R"({"kind":"drive#about"})");
  api_.reply("GET", "/gmail/v1/users/me/labels", 200, R"({"labels":[{"id":"INBOX"}]})");
  api_.reply("GET", "/gmail/v1/users/me/messages", 200, R"({"resultSizeEstimate":0})");

  // An empty query is still sent, as "q=", rather than left out.
  EXPECT_EQ(drive_search_files(kApiToken, "", 10), json::parse(files));
  EXPECT_EQ(last().target,
            "/drive/v3/files?q=&pageSize=10&fields=files%28id%2Cname%2CmimeType%2CmodifiedTime%2CwebViewLink%2C"
            "iconLink%29%2CnextPageToken");
  EXPECT_EQ(last().header("authorization"), fmt::format("Bearer {}", kApiToken));

  EXPECT_EQ(drive_get_file(kApiToken, "a/b?c"), json({{"id", "a/b?c"}}));
  EXPECT_EQ(last().target,
            "/drive/v3/files/a%2Fb%3Fc?fields=id%2Cname%2CmimeType%2CmodifiedTime%2Cowners%2CwebViewLink%2CiconLink%2Csize");
  EXPECT_EQ(drive_get_about(kApiToken), json({{"kind", "drive#about"}}));
  EXPECT_EQ(last().target, "/drive/v3/about?fields=user%2CstorageQuota%2Ckind");
  EXPECT_EQ(gmail_list_labels(kApiToken), json::parse(R"({"labels":[{"id":"INBOX"}]})"));
  EXPECT_EQ(last().target, "/gmail/v1/users/me/labels");
  EXPECT_TRUE(gmail_search_messages(kApiToken, "from:ada is:unread", 500).has_value());
  // In a query value a space becomes "+", whereas in a path segment it becomes "%20".
  EXPECT_EQ(last().target, "/gmail/v1/users/me/messages?q=from%3Aada+is%3Aunread&maxResults=500");
}

TEST_F(DriveRequestsTest, FailuresQuoteTheStatusAndBodyWithoutTheToken) {
  // The refusal echoes the token, and its quote is cut at 1,000 characters.
  const std::string body =
      fmt::format(R"({{"error":{{"code":403,"message":"token {} lacks scope"}},"pad":"{}"}})", kApiToken,
                  std::string(1200, 'x'));
  // The quote shows "[redacted]" where the reply repeated the token. The 1,200 x's make the body
  // longer than the limit, so the cut is exercised too.
  api_.reply("GET", "/drive/v3/about", 403, body);
  const auto refused = drive_get_about(kApiToken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("HTTP 403: {\"error\":{\"code\":403,\"message\":\"token [redacted] lacks"))
      << refused.error();
  EXPECT_EQ(refused.error().find(kApiToken), std::string::npos);
  // The prefix has 10 characters, so the whole message is 1,010 long, counted with the token
  // already replaced.
  EXPECT_EQ(refused.error().size(), std::string("HTTP 403: ").size() + 1000);

  EXPECT_EQ(drive_get_about("at-unknown").error(),
            R"(HTTP 401: {"error":{"code":401,"message":"Request had invalid authentication credentials."}})");

  // A 200 reply with an empty body is an error, not an empty result. Comparing with the shared
  // decoder's own error keeps the test independent of its wording.
  api_.reply("GET", "/gmail/v1/users/me/labels", 200, "");
  EXPECT_EQ(gmail_list_labels(kApiToken).error(), morvane::json::decode_json_body<json>("").error());
}

}  // namespace
}  // namespace morvane::web::testing::google_drive_requests_test
