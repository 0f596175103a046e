#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "utils/async/wakeup.hpp"

namespace morvane::async::detail {

// Everyone waiting for a change of one shared state that its owner's mutex
// guards: plain threads on a condition variable, coroutines each on its own
// Wakeup. A change wakes them all; each checks the state again.
class WaiterList {
 public:
  // Deregisters a coroutine when its wait ends, however it ends (woken,
  // timed out, or its frame dropped). Destroy it without the mutex held.
  class Registration {
   public:
    Registration(std::mutex& mutex, WaiterList& list, std::uint64_t id) noexcept
        : mutex_(&mutex), list_(&list), id_(id) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    std::mutex* mutex_;
    WaiterList* list_;
    std::uint64_t id_;
  };

  // The coroutines registered at one change, to be woken outside the lock.
  using Taken = std::map<std::uint64_t, std::shared_ptr<Wakeup>>;

  // With `mutex` held: `wakeup` fires at the next change.
  [[nodiscard]] Registration add(std::mutex& mutex, std::shared_ptr<Wakeup> wakeup);

  // With the mutex held: takes every registered coroutine.
  Taken take() noexcept;

  // Without the mutex held: wakes the plain threads and the taken coroutines.
  void wake(Taken taken);

  // Plain threads wait here under the owner's mutex.
  std::condition_variable changed;

 private:
  std::uint64_t next_id_ = 1;
  Taken waiting_;
};

}  // namespace morvane::async::detail
