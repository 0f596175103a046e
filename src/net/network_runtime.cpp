/*
 * Hands out network permits from one process-wide semaphore, to coroutines or to blocking threads,
 * and supplies a pause that a token can end and the run time for network tasks. Both permit
 * functions check the token before and after the wait and fail with the same text. The semaphore
 * and the run time are function-local statics, so concurrent first calls still create one of each.
 */
#include "net/network_runtime.hpp"

#include <string_view>

#include "utils/async/sleep.hpp"

namespace morvane::net {

const async::Semaphore& network_semaphore() {
  static const async::Semaphore semaphore(NETWORK_PERMITS);
  return semaphore;
}

namespace {

constexpr std::string_view kPermitCancelled = "operation.cancelled: network operation cancelled";

}  // namespace

boost::asio::awaitable<std::expected<NetworkPermit, std::string>> with_network_permit(
    async::CancellationToken cancel) {
  if (!cancel.is_cancelled()) {
    auto permit = co_await network_semaphore().async_acquire(cancel);
    // The token may fire just as the permit is granted. The permit then goes out of scope here
    // instead of reaching the caller.
    if (permit && !cancel.is_cancelled()) co_return std::move(*permit);
  }
  co_return std::unexpected(std::string(kPermitCancelled));
}

std::expected<NetworkPermit, std::string> network_permit_blocking(const async::CancellationToken& cancel) {
  if (!cancel.is_cancelled()) {
    auto permit = network_semaphore().acquire(cancel);
    if (permit && !cancel.is_cancelled()) return std::move(*permit);
  }
  return std::unexpected(std::string(kPermitCancelled));
}

boost::asio::awaitable<std::expected<void, std::string>> sleep_unless_cancelled(
    std::chrono::steady_clock::duration duration, async::CancellationToken cancel) {
  if (!cancel.is_cancelled() && duration > std::chrono::steady_clock::duration::zero()) {
    co_await async::sleep_for(duration, cancel);
  }
  // The token alone decides the outcome, not the sleep's own result; a zero or negative duration
  // skips the sleep but still gets here.
  if (cancel.is_cancelled()) co_return std::unexpected(std::string("operation.cancelled: retry cancelled"));
  co_return std::expected<void, std::string>{};
}

async::Runtime& shared_runtime() {
  // Never destroyed: exchanges may still be finishing while the process exits.
  static async::Runtime* runtime = new async::Runtime(async::RuntimeOptions{.io_threads = 2, .blocking_threads = 1});
  return *runtime;
}

}  // namespace morvane::net
