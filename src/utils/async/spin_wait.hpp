#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

namespace morvane::async {

// How long a thread polls before it sleeps. Waking a sleeping thread takes
// tens of microseconds on a busy machine, longer than many hand-offs wait,
// so a thread waiting for a reply and a worker that just finished a job poll
// briefly first.
inline constexpr std::chrono::microseconds kHandOffSpin{50};

// How long a polling thread spins before it starts to yield its core.
inline constexpr std::chrono::microseconds kBusySpin{10};

inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Polls `ready` for at most `limit`, or until `give_up` (asked with the time
// spent, every few polls) says so; whether it became true. After a busy
// spell of `busy` it yields between polls, so that on a busy machine the
// thread it waits for can run on this core.
template <class Ready, class GiveUp>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit, GiveUp&& give_up,
                std::chrono::nanoseconds busy = kBusySpin) noexcept {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if ((i & 15) != 0) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= limit || give_up(spent)) return ready();
    if (spent >= busy) ::sched_yield();
  }
}

template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) noexcept {
  return spin_until(std::forward<Ready>(ready), limit, [](std::chrono::nanoseconds) { return false; });
}

// One-shot signal from one thread to the one thread that waits for it: no
// lock, and a system call only when the waiter already sleeps.
class HandOffSignal {
 public:
  void post() noexcept {
    // The waiter may return and drop this object before the wake below; a
    // late wake on the word is harmless, futex waiters expect spurious ones.
    if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) futex_wake(state_, 1);
  }

  // Polls for up to `limit` (less once `give_up` says so), then sleeps until
  // posted.
  template <class GiveUp>
  void wait(std::chrono::nanoseconds limit, GiveUp&& give_up, std::chrono::nanoseconds busy = kBusySpin) noexcept {
    if (spin_until([this] { return posted(); }, limit, std::forward<GiveUp>(give_up), busy)) return;
    std::uint32_t idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kSleeping, std::memory_order_acq_rel)) return;
    while (state_.load(std::memory_order_acquire) == kSleeping) futex_wait(state_, kSleeping);
  }

  void wait(std::chrono::nanoseconds limit = kHandOffSpin) noexcept {
    wait(limit, [](std::chrono::nanoseconds) { return false; });
  }

  bool posted() const noexcept { return state_.load(std::memory_order_acquire) == kPosted; }

 private:
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kPosted = 2;
  std::atomic<std::uint32_t> state_{kIdle};
};

}  // namespace morvane::async
