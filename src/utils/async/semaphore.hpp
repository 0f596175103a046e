#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::async {

namespace detail {
struct SemaphoreState;
}

// One permit of a Semaphore; gives it back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) noexcept;
  void release() noexcept;
  std::shared_ptr<detail::SemaphoreState> state_;
};

// Counting semaphore whose waits end on cancellation. Waiters are served in
// arrival order, so a steady stream of acquirers cannot starve an early one.
// Copies share the permits.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  std::optional<SemaphorePermit> try_acquire() const;

  // Blocks until a permit is free (the permit) or `cancel` is cancelled
  // (nothing). A token cancelled beforehand gets nothing.
  std::optional<SemaphorePermit> acquire(const CancellationToken& cancel) const;
  // The same, also giving up at the deadline.
  std::optional<SemaphorePermit> acquire_until(const CancellationToken& cancel,
                                               std::chrono::steady_clock::time_point deadline) const;

  boost::asio::awaitable<std::optional<SemaphorePermit>> async_acquire(CancellationToken cancel) const;

  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace morvane::async
