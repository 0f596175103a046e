#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

namespace morvane::db::detail {

// How long a thread polls before it sleeps. A point read takes a few
// microseconds, less than a sleeping thread needs to wake up, so a caller
// waiting for its reply and a reader that just finished a job poll briefly.
inline constexpr std::chrono::microseconds kHandOffSpin{50};

inline void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

inline void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// How long a polling thread spins before it starts to yield its core.
inline constexpr std::chrono::microseconds kBusySpin{10};

// How long a caller polls for a reply while its job still waits in the
// queue. A polling reader takes a job within a microsecond or two; a job
// still queued after this waits behind others, and polling on would only
// take a core from the readers that are to run it.
inline constexpr std::chrono::microseconds kQueuedSpin{4};

// Polls `ready` for at most `limit`, or until `give_up` (asked with the time
// spent, every few polls) says so; whether it became true. After a short
// busy spell it yields between polls, so that on a busy machine the thread
// it waits for can run on this core.
template <class Ready, class GiveUp>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit, GiveUp&& give_up) noexcept {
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
    if (spent >= kBusySpin) ::sched_yield();
  }
}

template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) noexcept {
  return spin_until(std::forward<Ready>(ready), limit, [](std::chrono::nanoseconds) { return false; });
}

// One-shot signal from a worker to the one thread that waits for it: no
// lock, and a system call only when the waiter already sleeps.
class JobSignal {
 public:
  void post() noexcept {
    // The waiter may return and drop this object before the wake below; a
    // late wake on the word is harmless, futex waiters expect spurious ones.
    if (state_.exchange(kPosted, std::memory_order_acq_rel) == kSleeping) futex_wake(state_, 1);
  }

  // A worker took the job and runs it: the reply is near.
  void mark_taken() noexcept { taken_.store(true, std::memory_order_release); }

  void wait() noexcept {
    auto still_queued = [this](std::chrono::nanoseconds spent) {
      return spent >= kQueuedSpin && !taken_.load(std::memory_order_acquire);
    };
    if (spin_until([this] { return posted(); }, kHandOffSpin, still_queued)) return;
    std::uint32_t idle = kIdle;
    if (!state_.compare_exchange_strong(idle, kSleeping, std::memory_order_acq_rel)) return;
    while (state_.load(std::memory_order_acquire) == kSleeping) futex_wait(state_, kSleeping);
  }

  bool posted() const noexcept { return state_.load(std::memory_order_acquire) == kPosted; }

 private:
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr std::uint32_t kPosted = 2;
  std::atomic<std::uint32_t> state_{kIdle};
  std::atomic<bool> taken_{false};
};

// Where idle readers sleep (an event count). A submitter rings after placing
// a read job and wakes one sleeper only when the readers that are polling
// cannot take every waiting job; a reader about to sleep checks the queue
// once more after announcing itself, so no job is left with every reader
// asleep.
class ReaderBell {
 public:
  std::uint32_t epoch() const noexcept { return epoch_.load(std::memory_order_seq_cst); }

  // A reader polls for new work between these two.
  void start_polling() noexcept { polling_.fetch_add(1, std::memory_order_seq_cst); }
  void stop_polling() noexcept { polling_.fetch_sub(1, std::memory_order_seq_cst); }

  // A reader about to sleep: announce, check the queue again, then either
  // cancel or wait for the epoch it saw to change.
  std::uint32_t prepare_wait() noexcept {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    return epoch_.load(std::memory_order_seq_cst);
  }
  void cancel_wait() noexcept { sleepers_.fetch_sub(1, std::memory_order_seq_cst); }
  void wait(std::uint32_t seen) noexcept {
    while (epoch_.load(std::memory_order_acquire) == seen) futex_wait(epoch_, seen);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // After a job was placed; `pending` counts the jobs not yet taken.
  void ring(std::uint64_t pending) noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    if (pending <= static_cast<std::uint64_t>(polling_.load(std::memory_order_seq_cst))) return;
    futex_wake(epoch_, 1);
  }

  // Stop messages or a closed queue: every reader must look.
  void ring_all() noexcept {
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(epoch_, INT_MAX);
  }

 private:
  // Polling readers spin on the epoch while others count themselves in and
  // out: lines of their own keep those writes from disturbing the spin.
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  alignas(64) std::atomic<std::int32_t> sleepers_{0};
  alignas(64) std::atomic<std::int32_t> polling_{0};
};

}  // namespace morvane::db::detail
