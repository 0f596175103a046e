/*
 * Suspends a coroutine until a steady-clock deadline by waiting on a fresh Wakeup, which an abort
 * of the task or the given token can fire earlier.
 */
#include "utils/async/sleep.hpp"

#include <memory>

#include "utils/async/wakeup.hpp"

namespace morvane::async {

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  co_await detail::suspend_until(std::make_shared<detail::Wakeup>(), deadline);
}

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  co_await sleep_until(std::chrono::steady_clock::now() + duration);
}

// The token is held by reference, so it must outlive the wait.
boost::asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline,
                                         const CancellationToken& cancel) {
  auto wakeup = std::make_shared<detail::Wakeup>();
  auto hook = cancel.on_cancel([wakeup] { wakeup->wake(); });
  co_await detail::suspend_until(wakeup, deadline);
  // Reads the token, not the wait's result: a cancellation that lands before the coroutine resumes
  // gives false.
  co_return !cancel.is_cancelled();
}

boost::asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration,
                                       const CancellationToken& cancel) {
  co_return co_await sleep_until(std::chrono::steady_clock::now() + duration, cancel);
}

}  // namespace morvane::async
