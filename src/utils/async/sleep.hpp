#pragma once

#include <chrono>

#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::async {

// Timed waits for coroutines. Unlike a bare Asio timer they end at once when
// the surrounding TaskSet task is aborted.
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Ends early when `cancel` is cancelled; true when the full time passed.
boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                         const CancellationToken& cancel);
boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       const CancellationToken& cancel);

}  // namespace morvane::async
