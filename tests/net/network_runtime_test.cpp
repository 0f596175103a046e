/*
 * Exercises the shared pool of network permits, alone and through HTTP exchanges with a local fake
 * server. The pool is process-wide state, so a permit left behind by one test would skew the
 * counts in the next. For cancellation, a second thread cancels a token while the test thread
 * blocks on a coroutine. The HTTP tests queue the server's responses first and only then send
 * requests.
 */
#include "net/network_runtime.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "net/net_test_support.hpp"
#include "net/send_http_request.hpp"

namespace morvane::net {
namespace {

using testing::FakeProviderServer;
using testing::ScriptedResponse;
using namespace std::chrono_literals;

TEST(NetworkRuntime, CancelledTokenGivesItsTextEvenWithFreePermits) {
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto permit = test::run(with_network_permit(cancelled));
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error(), "operation.cancelled: network operation cancelled");
  EXPECT_EQ(network_semaphore().available(), NETWORK_PERMITS);

  // The token wins even when there is nothing to wait for; with a live token the same zero delay
  // succeeds.
  auto slept = test::run(sleep_unless_cancelled(0ms, cancelled));
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error(), "operation.cancelled: retry cancelled");
  EXPECT_TRUE(test::run(sleep_unless_cancelled(0ms, async::CancellationToken())));
}

TEST(NetworkRuntime, CancellingEndsAWaitForAPermitOrADelay) {
  // With every permit held here, the next request for one has to wait, and only cancellation can
  // end that wait.
  std::vector<NetworkPermit> all;
  for (std::size_t i = 0; i < NETWORK_PERMITS; ++i) all.push_back(test::take_permit());
  async::CancellationToken cancel;
  // The lambda cancels its own copy of the token, so this relies on copies sharing one state.
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto permit = test::run(with_network_permit(cancel));
  canceller.join();
  ASSERT_FALSE(permit);
  EXPECT_EQ(permit.error(), "operation.cancelled: network operation cancelled");
  // Destroying the held permits gives them back to the pool.
  all.clear();
  EXPECT_EQ(network_semaphore().available(), NETWORK_PERMITS);

  async::CancellationToken during_sleep;
  std::thread sleeper_canceller([during_sleep] {
    std::this_thread::sleep_for(50ms);
    during_sleep.cancel();
  });
  auto slept = test::run(sleep_unless_cancelled(60s, during_sleep));
  sleeper_canceller.join();
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error(), "operation.cancelled: retry cancelled");
}

TEST(SendHttpRequest, ThirteenthExchangeWaitsForAPermit) {
  test::trust_test_ca();
  FakeProviderServer server({.tls = true});
  // One exchange more than there are permits. The held responses keep the first ones in flight
  // until release_held, so the last has no permit to take.
  constexpr std::size_t exchanges = NETWORK_PERMITS + 1;
  for (std::size_t i = 0; i < exchanges; ++i) server.enqueue(ScriptedResponse::text(200, "done").held());
  std::atomic<std::size_t> succeeded{0};
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < exchanges; ++i) {
    senders.emplace_back([&] {
      HttpRequest request;
      request.url = server.url("/held");
      auto response = send_http_request(request, 1024);
      if (response && response->body == "done") ++succeeded;
    });
  }
  ASSERT_TRUE(server.wait_for_in_flight(NETWORK_PERMITS, 10s));
  // Gives the extra sender time to reach the server if the limit failed; otherwise the count could
  // look right just because that thread had not run yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.request_count(), NETWORK_PERMITS);
  EXPECT_EQ(server.in_flight(), NETWORK_PERMITS);
  server.release_held();
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(succeeded.load(), exchanges);
  EXPECT_EQ(server.request_count(), exchanges);
  EXPECT_EQ(server.max_in_flight(), NETWORK_PERMITS);
  EXPECT_TRUE(test::permits_all_free());
}

TEST(SendHttpRequest, BodyIsCutToTheLimitAndAnyStatusIsAResult) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::uint64_t limit;
    std::string expected;
    bool chunked;
  };
  // Limits 9, 10 and 11 sit around the ten-byte body, and 0 gives an empty body, not an error. In
  // the chunked case the pieces are 3 bytes long, so limit 4 takes 012 and then one byte of the
  // next piece.
  const std::vector<Case> cases = {
      {200, "0123456789", 10, "0123456789", false},
      {200, "0123456789", 9, "012345678", false},
      {200, "0123456789", 11, "0123456789", false},
      {200, "0123456789", 0, "", false},
      {200, "0123456789", 4, "0123", true},
      {404, "missing", 16'777'216, "missing", false},
      {500, "broken", 16'777'216, "broken", false},
  };
  FakeProviderServer server;
  for (const auto& c : cases) {
    auto scripted = ScriptedResponse::text(c.status, c.body).with_header("X-Case", "yes");
    if (c.chunked) scripted = std::move(scripted).split_every(3);
    server.enqueue(std::move(scripted));
    HttpRequest request;
    request.url = server.url("/page");
    auto response = send_http_request(request, c.limit);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.expected);
    EXPECT_EQ(find_header(response->headers, "x-case"), "yes");
    EXPECT_EQ(response->url, server.url("/page"));
  }
}

TEST(SendHttpRequest, FailedExchangesGiveTheirPermitsBack) {
  HttpRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/", test::closed_port());
  // Fails once per permit: if a failed exchange kept its permit, the pool would be empty and the
  // good request below would have none to take.
  for (std::size_t i = 0; i < NETWORK_PERMITS; ++i) {
    auto failed = send_http_request(request, 100);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("connection failed: ")) << failed.error();
  }
  EXPECT_TRUE(test::permits_all_free());
  FakeProviderServer server;
  server.enqueue(ScriptedResponse::text(200, "ok"));
  request.url = server.url("/");
  auto response = send_http_request(request, 100);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ok");
}

}  // namespace
}  // namespace morvane::net
