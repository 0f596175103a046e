#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "db/kernel_stats.hpp"

namespace morvane::db::detail {

using Clock = std::chrono::steady_clock;

// Whole microseconds, saturating at the largest unsigned 64-bit value.
std::uint64_t whole_micros(Clock::duration elapsed) noexcept;

void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept;

// Process-wide operation sequence numbers: unique, and increasing on each
// thread. Each thread takes them in blocks, so that callers on many threads
// do not all write one counter.
std::uint64_t next_operation_sequence() noexcept;

// Several threads write these counters on every operation. Each gets a cache
// line of its own: on a shared line every write by one thread would take the
// line away from the threads reading or writing its neighbours.
inline constexpr std::size_t kCacheLine = 64;

template <class T>
struct alignas(kCacheLine) PaddedAtomic {
  std::atomic<T> value{};
};

// What one worker counts, on its own line: only that worker writes it, so a
// job touches no line another worker writes.
struct alignas(kCacheLine) WorkerCounters {
  std::atomic<std::uint64_t> jobs{0};                // finished
  std::atomic<Clock::rep> running_since{kIdle};      // start of the job in progress
  std::atomic<std::uint64_t> max_queue_wait_us{0};
  std::atomic<std::uint64_t> max_lease_us{0};

  static constexpr Clock::rep kIdle = Clock::rep{0};
};

// The slots of the eight readers, then the writer's.
inline constexpr std::size_t kWorkerSlots = 9;
inline constexpr std::size_t kWriterSlot = kWorkerSlots - 1;

// Counters shared by the kernel, its submitters and its nine workers.
struct KernelCounters {
  PaddedAtomic<std::uint64_t> queued_reads;
  PaddedAtomic<std::uint64_t> queued_writes;
  std::array<WorkerCounters, kWorkerSlots> workers;
  // Written by the writer only, or rarely.
  alignas(kCacheLine) std::atomic<std::uint64_t> rollbacks{0};
  std::atomic<std::uint64_t> checkpoints{0};
  std::atomic<std::uint64_t> checkpoint_busy{0};
  std::atomic<std::uint64_t> checkpoint_total_us{0};
  std::atomic<std::uint64_t> checkpoint_max_us{0};
  std::atomic<std::uint64_t> wal_bytes{0};

  std::atomic<std::uint64_t>& queued(bool read) noexcept { return read ? queued_reads.value : queued_writes.value; }

  // A worker marks the job it runs; the mark is what "active" and the age
  // of the oldest active read are taken from.
  void start_job(std::size_t slot, Clock::time_point started) noexcept;
  void finish_job(std::size_t slot, Clock::duration lease) noexcept;

  KernelStats snapshot() const;
};

}  // namespace morvane::db::detail
