/*
 * Builds an asynchronous mutex from a one-permit semaphore: lock() waits for the permit,
 * try_lock() returns nothing if it is taken, and either hands out a Guard through which the shared
 * mark is read and set.
 */
#include "app/services_started.hpp"

#include <atomic>

namespace morvane::app {

struct ServicesStarted::Guard::State {
  async::Semaphore lock{1};
  std::atomic<bool> started{false};
};

// The guard shares the state, so it may outlive its ServicesStarted; permit_, declared last, is
// destroyed before the semaphore can go.
ServicesStarted::Guard::Guard(std::shared_ptr<State> state, async::SemaphorePermit permit)
    : state_(std::move(state)), permit_(std::move(permit)) {}

bool ServicesStarted::Guard::started() const noexcept { return state_->started.load(); }

void ServicesStarted::Guard::mark_started() noexcept { state_->started.store(true); }

ServicesStarted::ServicesStarted() : state_(std::make_shared<Guard::State>()) {}

boost::asio::awaitable<ServicesStarted::Guard> ServicesStarted::lock() const {
  // Nothing cancels the wait: a start waits for the one in progress.
  auto permit = co_await state_->lock.async_acquire(async::CancellationToken{});
  co_return Guard(state_, std::move(*permit));
}

std::optional<ServicesStarted::Guard> ServicesStarted::try_lock() const {
  auto permit = state_->lock.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(state_, std::move(*permit));
}

}  // namespace morvane::app
