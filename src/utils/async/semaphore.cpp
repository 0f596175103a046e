/*
 * Hands out permits to threads and coroutines from one shared state guarded by a single mutex. An
 * acquirer takes a free permit at once or joins the queue, and a released permit goes straight to
 * the head of the queue without passing through the free count. Threads then sleep on a condition
 * variable, coroutines on a Wakeup. A waiter that ends without using its grant must go through
 * abandon, which forwards a permit that arrived in the meantime.
 */
#include "utils/async/semaphore.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "utils/async/wakeup.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::async {

namespace detail {

struct SemaphoreWaiter {
  bool granted = false;
  std::shared_ptr<Wakeup> wakeup;  // coroutine waiters only
};

struct SemaphoreState {
  std::mutex mutex;
  std::condition_variable changed;
  // Permits neither held nor granted; above zero only while the queue is empty.
  std::size_t available = 0;
  std::deque<std::shared_ptr<SemaphoreWaiter>> waiters;

  // Hands the permit to the first waiter, or back to the pool. Lock held.
  std::shared_ptr<Wakeup> release_locked() {
    if (waiters.empty()) {
      ++available;
      return nullptr;
    }
    // The free count stays untouched here: with one permit held and B and C queued, a release
    // grants B and available remains 0; if B then gives up, C is granted.
    auto first = std::move(waiters.front());
    waiters.pop_front();
    first->granted = true;
    return first->wakeup;
  }

  void release() {
    std::shared_ptr<Wakeup> wakeup;
    {
      std::lock_guard lock(mutex);
      wakeup = release_locked();
    }
    // Blocked threads share this condition variable, so notifying just one could pick a thread
    // without the grant and leave the granted one asleep.
    changed.notify_all();
    if (wakeup) wakeup->wake();
  }

  // A waiter gives up: leave the queue, or pass on a permit granted meanwhile.
  void abandon(const std::shared_ptr<SemaphoreWaiter>& waiter) {
    std::shared_ptr<Wakeup> wakeup;
    bool passed_on = false;
    {
      std::lock_guard lock(mutex);
      if (waiter->granted) {
        waiter->granted = false;
        wakeup = release_locked();
        passed_on = true;
      } else {
        std::erase(waiters, waiter);
      }
    }
    if (passed_on) changed.notify_all();
    if (wakeup) wakeup->wake();
  }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) noexcept
    : state_(std::move(state)) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() noexcept {
  // Moving the pointer out makes a second release do nothing, so the moved-from temporary in
  // try_acquire can be destroyed while the mutex is still held.
  if (auto state = std::move(state_)) state->release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

std::optional<SemaphorePermit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

std::optional<SemaphorePermit> Semaphore::acquire(const CancellationToken& cancel) const {
  return acquire_until(cancel, std::chrono::steady_clock::time_point::max());
}

std::optional<SemaphorePermit> Semaphore::acquire_until(const CancellationToken& cancel,
                                                        std::chrono::steady_clock::time_point deadline) const {
  assert_not_io_thread("Semaphore::acquire");
  if (cancel.is_cancelled()) return std::nullopt;
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->available > 0 && state_->waiters.empty()) {
      --state_->available;
      return SemaphorePermit(state_);
    }
    state_->waiters.push_back(waiter);
  }
  auto state = state_;
  // Locking before the notification keeps a cancellation from falling between a waiter's check of
  // done and its sleep, where it would be missed.
  auto hook = cancel.on_cancel([state] {
    std::lock_guard lock(state->mutex);
    state->changed.notify_all();
  });
  {
    std::unique_lock lock(state_->mutex);
    const auto done = [&] { return waiter->granted || cancel.is_cancelled(); };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      state_->changed.wait(lock, done);
    } else {
      state_->changed.wait_until(lock, deadline, done);
    }
    // A grant wins even if the token was cancelled or the deadline passed as well.
    if (waiter->granted) {
      waiter->granted = false;
      return SemaphorePermit(state_);
    }
  }
  // The mutex was free for a moment after the check above, so a release may have granted the
  // permit by now; abandon looks again under the lock.
  state_->abandon(waiter);
  return std::nullopt;
}

boost::asio::awaitable<std::optional<SemaphorePermit>> Semaphore::async_acquire(CancellationToken cancel) const {
  if (cancel.is_cancelled()) co_return std::nullopt;
  auto waiter = std::make_shared<detail::SemaphoreWaiter>();
  waiter->wakeup = std::make_shared<detail::Wakeup>();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->available > 0 && state_->waiters.empty()) {
      --state_->available;
      co_return SemaphorePermit(state_);
    }
    state_->waiters.push_back(waiter);
  }
  // Gives the place (or a permit granted meanwhile) back when the wait ends
  // by cancellation or the coroutine is dropped.
  struct Abandon {
    std::shared_ptr<detail::SemaphoreState> state;
    std::shared_ptr<detail::SemaphoreWaiter> waiter;
    ~Abandon() {
      if (state) state->abandon(waiter);
    }
  } abandon{state_, waiter};
  // Cancellation only wakes the coroutine; the granted flag decides the result once it resumes.
  auto hook = cancel.on_cancel([wakeup = waiter->wakeup] { wakeup->wake(); });
  co_await detail::suspend(waiter->wakeup);
  // Declared after abandon, so it unlocks before that destructor runs and locks the same mutex.
  std::lock_guard lock(state_->mutex);
  if (waiter->granted) {
    waiter->granted = false;
    // The returned permit now owns the grant, so the destructor must not pass it on.
    abandon.state.reset();
    co_return SemaphorePermit(state_);
  }
  co_return std::nullopt;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace morvane::async
