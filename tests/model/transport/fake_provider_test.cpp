/*
 * Runs the fake provider over loopback connections and checks the behaviour that tests using it
 * depend on: the status given for each credential header, the answer when nothing is queued, and
 * the requests it records. An answer is queued before the request that takes it. Two tests go
 * through send_http_request, while the last writes raw bytes to a socket so that it controls the
 * framing and can pack four requests together.
 */
#include "fake_provider/fake_provider_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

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
    // An answer is queued even for the cases that will be refused. One server handles the whole
    // table, so an answer left over from one case would be given to the next.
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
      // An empty queue answers 500, so a 200 here proves the refused request left its answer
      // behind. Taking it also empties the queue for the next case.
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

// Requests written back to back on one connection: sized bodies larger than
// any read buffer, a chunked one and one without a body are each recorded
// byte for byte, and none takes bytes of the next. A server that keeps no
// body past a size records those by their size alone, and its reused buffer
// gives the next requests their own bytes still.
TEST(FakeProviderServer, RecordsBodiesOfEveryFramingOnOneConnection) {
  std::string sized(300 * 1024 + 7, '\0');
  // The repeating alphabet shows shifted or overwritten bytes that a body of one repeated letter
  // would hide.
  for (std::size_t i = 0; i < sized.size(); ++i) sized[i] = static_cast<char>('a' + i % 26);
  const std::string shorter(200 * 1024, 'z');
  // Expected bodies in request order. The third is the chunked one after decoding: chunks of 2 and
  // 3 bytes, ab and cde, give abcde. The fourth request has no body.
  const std::vector<std::string> bodies{sized, shorter, "abcde", ""};
  struct Case {
    std::uint64_t kept_body_bytes;
    std::vector<bool> kept;
  };
  // With 250 * 1024 = 256000 bytes kept, the first body of 307207 bytes is dropped and the second
  // of 204800 stays. With 4, even the five decoded bytes of the chunked body are too many, and
  // just the empty one is left.
  for (const Case& c : {Case{UINT64_MAX, {true, true, true, true}}, Case{4, {false, false, false, true}},
                        Case{250 * 1024, {false, true, true, true}}}) {
    FakeProviderServer server({.kept_body_bytes = c.kept_body_bytes});
    for (int i = 0; i < 4; ++i) server.enqueue(ScriptedResponse::json(200, "{}"));
    const std::string wire = "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(sized.size()) +
                             "\r\n\r\n" + sized + "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(shorter.size()) + "\r\n\r\n" + shorter +
                             "POST /three HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n"
                             "GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // send may take only part of the buffer, so the loop goes on from the count it returned.
    for (std::size_t sent = 0; sent < wire.size();) {
      const auto n = ::send(fd, wire.data() + sent, wire.size() - sent, 0);
      ASSERT_GT(n, 0);
      sent += static_cast<std::size_t>(n);
    }
    std::string answers;
    char piece[4096];
    // The loop ends when the server closes the connection, which the fourth request asks for with
    // Connection: close. On a connection kept open, recv would go on waiting.
    for (ssize_t n; (n = ::recv(fd, piece, sizeof piece, 0)) > 0;) answers.append(piece, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_TRUE(server.wait_for_requests(4, std::chrono::seconds(5)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::string> paths{"/one", "/two", "/three", "/four"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(requests[i].path, paths[i]) << c.kept_body_bytes;
      EXPECT_EQ(requests[i].body_size, bodies[i].size()) << paths[i] << " " << c.kept_body_bytes;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing bodies of up to 300 KB.
      EXPECT_TRUE(requests[i].body == (c.kept[i] ? bodies[i] : "")) << paths[i] << " " << c.kept_body_bytes;
    }
    std::size_t statuses = 0;
    // Each search starts one past the last hit, so every status line counts once. The bodies are
    // just {} and cannot add a match.
    for (std::size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200", at + 1))
      ++statuses;
    EXPECT_EQ(statuses, 4u) << c.kept_body_bytes;
  }
}

}  // namespace
}  // namespace morvane::testing
