#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>

#include "fake_provider/fake_provider_server.hpp"
#include "fake_provider/test_ca.hpp"
#include "net/http_engine.hpp"
#include "net/network_runtime.hpp"

namespace morvane::net::test {

inline void trust_test_ca() {
  auto trusted = HttpEngine::shared().set_extra_ca_file(testing::test_certificates().ca_file.string());
  ASSERT_TRUE(trusted) << trusted.error();
}

// A loopback port that nothing listens on.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs a coroutine on the shared run time and waits for its result.
template <class T>
T run(boost::asio::awaitable<T> body) {
  auto result = shared_runtime().block_on(std::move(body));
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

// Waits (bounded) until every network permit is free again.
inline bool permits_all_free(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (network_semaphore().available() != NETWORK_PERMITS) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline NetworkPermit take_permit() { return *network_semaphore().acquire(async::CancellationToken()); }

}  // namespace morvane::net::test
