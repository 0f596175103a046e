#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "db/kernel_stats.hpp"

namespace morvane::db::detail {

using Clock = std::chrono::steady_clock;

// Whole microseconds, saturating at the largest unsigned 64-bit value.
std::uint64_t whole_micros(Clock::duration elapsed) noexcept;

void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept;

// Process-wide operation sequence numbers.
std::uint64_t next_operation_sequence() noexcept;

// Counters shared by the kernel, its submitters and its nine workers.
struct KernelCounters {
  std::atomic<std::uint64_t> queued_reads{0};
  std::atomic<std::uint64_t> queued_writes{0};
  std::atomic<std::uint64_t> active_reads{0};
  std::atomic<bool> active_write{false};
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> rollbacks{0};
  std::atomic<std::uint64_t> checkpoints{0};
  std::atomic<std::uint64_t> checkpoint_busy{0};
  std::atomic<std::uint64_t> checkpoint_total_us{0};
  std::atomic<std::uint64_t> checkpoint_max_us{0};
  std::atomic<std::uint64_t> wal_bytes{0};
  std::atomic<std::uint64_t> max_queue_wait_us{0};
  std::atomic<std::uint64_t> max_lease_us{0};

  std::mutex inflight_mutex;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> inflight_reads;

  std::uint64_t start_inflight();
  void finish_inflight(std::uint64_t sequence);
  KernelStats snapshot();
};

}  // namespace morvane::db::detail
