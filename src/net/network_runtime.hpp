#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/semaphore.hpp"

namespace morvane::net {

inline constexpr std::size_t NETWORK_PERMITS = 12;

// Holding one occupies one of the process-wide network slots.
using NetworkPermit = async::SemaphorePermit;

// The process-wide limit of concurrent outbound exchanges. Created on first
// use and never closed or resized.
const async::Semaphore& network_semaphore();

// One permit, or "operation.cancelled: network operation cancelled" when the
// token fires first (also when it had fired before the call).
boost::asio::awaitable<std::expected<NetworkPermit, std::string>> with_network_permit(
    async::CancellationToken cancel);
// The same, waiting on the calling thread.
std::expected<NetworkPermit, std::string> network_permit_blocking(const async::CancellationToken& cancel);

// Success once the duration has passed, or "operation.cancelled: retry
// cancelled" when the token fires first (also for a zero duration).
boost::asio::awaitable<std::expected<void, std::string>> sleep_unless_cancelled(
    std::chrono::steady_clock::duration duration, async::CancellationToken cancel);

// The shared asynchronous run time of the network code, created on first use.
async::Runtime& shared_runtime();

}  // namespace morvane::net
