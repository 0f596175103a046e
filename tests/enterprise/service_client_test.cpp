#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    if (c.response.status == 200) {
      EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.error);
    }
  }
  EXPECT_EQ(read_service_response(answer(204, " {} ")), std::string(" {} "));
}

TEST(ServiceClient, TheBaseUrlComesFromTheEndpointTableWithoutTrailingSlash) {
  EXPECT_EQ(default_service_client().base_url, "https://enterprise.morvane.app/api");
  EXPECT_EQ(default_service_client().timeout, std::chrono::seconds(30));
}

}  // namespace
}  // namespace morvane::enterprise
