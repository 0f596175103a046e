/*
 * Checks how answers of the enterprise service become text, errors and typed records, along with
 * the client's defaults. read_service_response judges status and body and yields either the body
 * text or one error line; read_service_record parses such a text into a response type. Both return
 * a value or an error string, so the tests assert has_value before they touch either side.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise.hpp"

namespace morvane::enterprise {
namespace {

net::HttpResponse answer(std::uint16_t status, std::string body, net::HttpHeaders headers = {}) {
  return net::HttpResponse{.status = status, .headers = std::move(headers), .url = {}, .body = std::move(body)};
}

TEST(ServiceResponse, ErrorTextsFromStatusBodyAndRequestId) {
  struct Case {
    net::HttpResponse response;
    std::string error;
  };
  // A JSON message wins over the status text, and a request id is trimmed and appended: 403 with
  // "Nope" and " r1 " gives "Nope (request id: r1)". An id that is blank or not ASCII is dropped.
  // An empty message still counts as a message, so the 500 case with "\tq\t" gives " (request id:
  // q)" with its leading space.
  const std::vector<Case> cases = {
      {answer(401, "denied"), "Morvane enterprise service returned 401 Unauthorized"},
      {answer(401, "denied", {{"X-Request-Id", "r-7"}}), "Morvane enterprise service returned 401 Unauthorized (request id: r-7)"},
      {answer(403, R"({"code":"forbidden","message":"Nope"})", {{"x-request-id", " r1 "}}), "Nope (request id: r1)"},
      {answer(403, R"({"code":"forbidden","message":"Nope"})"), "Nope"},
      {answer(400, R"({"code":"bad"})"), "Morvane enterprise service returned 400 Bad Request"},
      {answer(502, "<html>bad gateway</html>"), "Morvane enterprise service returned 502 Bad Gateway"},
      {answer(404, R"({"message":"x"})", {{"x-request-id", "r\xc3\xa9"}}), "x"},
      {answer(404, R"({"message":"x"})", {{"x-request-id", "   "}}), "x"},
      {answer(500, R"({"message":""})"), ""},
      {answer(500, R"({"message":""})", {{"x-request-id", "\tq\t"}}), " (request id: q)"},
      {answer(599, ""), "Morvane enterprise service returned 599 <unknown status code>"},
      {answer(200, std::string("\xff\xfe")), "Could not read enterprise service response: "},
  };
  for (const auto& c : cases) {
    auto read = read_service_response(c.response);
    ASSERT_FALSE(read.has_value()) << c.error;
    // The 200 case fails because its body is not valid UTF-8. Only the start of that error is
    // fixed here; the other cases compare the whole text.
    if (c.response.status == 200) {
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
  }
  // A successful body comes back byte for byte, with its surrounding blanks.
  EXPECT_EQ(read_service_response(answer(204, " {} ")), std::string(" {} "));
}

TEST(ServiceClient, TheBaseUrlComesFromTheEndpointTableWithoutTrailingSlash) {
  EXPECT_EQ(default_service_client().base_url, "https://enterprise.morvane.app/api");
  EXPECT_EQ(default_service_client().timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace morvane::enterprise

namespace morvane::enterprise {
namespace {

TEST(ServiceRecords, ReadAsTheServiceSendsThem) {
  using detail::read_service_record;
  // An unknown field such as "other" is ignored, and a missing expires_at reads as no value.
  auto link = read_service_record<BackendEnterprisePortalLinkResponse>(R"({"url":"https://p/x","other":1})");
  ASSERT_TRUE(link.has_value()) << link.error();
  EXPECT_EQ(link->expires_at, std::nullopt);
  // A record may also come as an array, its fields taken by position: the url first, then
  // expires_at, where null is allowed.
  auto pair = read_service_record<BackendEnterprisePortalLinkResponse>(R"(["https://p/y",null])");
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->url, "https://p/y");

  struct Refused {
    std::string text;
    std::string error_start;
  };
  // A missing or repeated url is named in the error. For trailing text and an empty body only the
  // common prefix is checked, not the parser's own wording.
  for (const auto& c : std::vector<Refused>{
           {R"({"expires_at":"2030-01-01T00:00:00Z"})",
            "Could not parse enterprise service response: missing field `url`"},
           {R"({"url":"a","url":"b"})", "Could not parse enterprise service response: duplicate field `url`"},
           {R"({"url":"a"} x)", "Could not parse enterprise service response: "},
           {"", "Could not parse enterprise service response: "}}) {
    auto read = read_service_record<BackendEnterprisePortalLinkResponse>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << read.error();
  }
  // Blanks and line breaks after the object are accepted, unlike the trailing "x" refused above.
  EXPECT_TRUE(read_service_record<BackendEnterprisePortalLinkResponse>("{\"url\":\"a\"} \n").has_value());

  // Six elements where the record has ten: the array form has to be complete, and the error states
  // both lengths.
  const std::string six = R"(["e","n","d","u","m","r"])";
  auto short_array = read_service_record<BackendEnterpriseConnectResponse>(six);
  ASSERT_FALSE(short_array.has_value());
  EXPECT_THAT(short_array.error(), ::testing::HasSubstr("invalid length 6, expected struct BackendEnterpriseConnectResponse with 10 elements"));
  // The token is the single letter t. It is searched for below with its JSON quotes, because a
  // bare t also occurs in the words of the error message.
  auto null_email = read_service_record<BackendEnterpriseConnectResponse>(
      R"({"enterprise_id":"e","enterprise_name":"n","enterprise_domain":null,"enterprise_user_id":"u","email":null,"role":"r","artifact_access_token":"t"})");
  ASSERT_FALSE(null_email.has_value());
  EXPECT_THAT(null_email.error(), ::testing::HasSubstr("invalid type: null"));
  // A refused body never shows the token it held.
  EXPECT_THAT(null_email.error(), ::testing::Not(::testing::HasSubstr("\"t\"")));
}

}  // namespace
}  // namespace morvane::enterprise
