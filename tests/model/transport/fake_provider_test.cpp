#include "fake_provider/fake_provider_server.hpp"

#include <gtest/gtest.h>

#include "net/net_test_support.hpp"
#include "net/send_http_request.hpp"

namespace morvane::testing {
namespace {

// Later model tests lean on the fake's protocol checks, so they are pinned here.
TEST(FakeProviderServer, ChecksEachProtocolsCredentialHeader) {
  struct Case {
    const char* name;
    std::string path;
    net::HttpHeaders headers;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"openai_ok", "/v1/responses", {{"Authorization", "Bearer test-key"}}, 200},
      {"openai_count_ok", "/v1/responses/input_tokens", {{"Authorization", "Bearer test-key"}}, 200},
      {"openai_wrong", "/v1/responses", {{"Authorization", "Bearer other"}}, 401},
      {"azure_ok", "/openai/v1/responses?api-version=preview", {{"api-key", "test-key"}}, 200},
      {"azure_missing", "/openai/deployments/d/responses", {}, 401},
      {"anthropic_ok", "/v1/messages", {{"x-api-key", "test-key"}}, 200},
      {"anthropic_count_ok", "/v1/messages/count_tokens", {{"x-api-key", "test-key"}}, 200},
      {"anthropic_bearer_refused", "/v1/messages", {{"Authorization", "Bearer test-key"}}, 401},
      {"gemini_ok", "/v1beta/models/m:generateContent", {{"x-goog-api-key", "test-key"}}, 200},
      {"gemini_stream_ok", "/v1beta/models/m:streamGenerateContent?alt=sse", {{"x-goog-api-key", "test-key"}}, 200},
      {"gemini_count_wrong", "/v1beta/models/m:countTokens", {{"x-goog-api-key", "nope"}}, 401},
      {"other_path_unchecked", "/anything", {}, 200},
  };
  FakeProviderServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(ScriptedResponse::json(200, "{}"));
    net::HttpRequest request;
    request.method = "POST";
    request.url = server.url(c.path);
    request.headers = c.headers;
    request.body = "{}";
    auto response = net::send_http_request(request, 1 << 20);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 401) {
      // A refusal consumes no scripted answer.
      auto next = net::send_http_request(net::HttpRequest{.url = server.url("/drain")}, 1 << 20);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

TEST(FakeProviderServer, EmptyScriptAnswersFiveHundred) {
  FakeProviderServer server;
  auto response = net::send_http_request(net::HttpRequest{.url = server.url("/x")}, 1 << 20);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, R"({"error":"no scripted answer"})");
}

}  // namespace
}  // namespace morvane::testing
