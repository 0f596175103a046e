#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

#include "utils/async/spin_wait.hpp"

namespace morvane::db::detail {

using async::futex_wait;
using async::futex_wake;
using async::kBusySpin;
using async::kHandOffSpin;
using async::spin_until;

// How long a caller polls for a reply while its job still waits in the
// queue. A polling reader takes a job within a microsecond or two; a job
// still queued after this waits behind others, and polling on would only
// take a core from the readers that are to run it.
inline constexpr std::chrono::microseconds kQueuedSpin{4};

// The reply to one kernel job, to the one thread that waits for it.
class JobSignal {
 public:
  void post() noexcept { signal_.post(); }

  // A worker took the job and runs it: the reply is near.
  void mark_taken() noexcept { taken_.store(true, std::memory_order_release); }

  void wait() noexcept {
    signal_.wait(kHandOffSpin, [this](std::chrono::nanoseconds spent) {
      return spent >= kQueuedSpin && !taken_.load(std::memory_order_acquire);
    });
  }

  bool posted() const noexcept { return signal_.posted(); }

 private:
  async::HandOffSignal signal_;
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

  // Readers looking for work or asleep: those that will take a job placed now.
  std::uint64_t free_readers() const noexcept {
    const std::int32_t free = sleepers_.load(std::memory_order_seq_cst) + polling_.load(std::memory_order_seq_cst);
    return free > 0 ? static_cast<std::uint64_t>(free) : 0;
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
