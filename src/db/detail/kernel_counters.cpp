#include "db/detail/kernel_counters.hpp"

#include <limits>

namespace morvane::db::detail {

std::uint64_t whole_micros(Clock::duration elapsed) noexcept {
  if (elapsed.count() <= 0) return 0;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (micros < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(micros);
}

void raise_to(std::atomic<std::uint64_t>& maximum, std::uint64_t value) noexcept {
  std::uint64_t current = maximum.load(std::memory_order_relaxed);
  while (value > current && !maximum.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

std::uint64_t next_operation_sequence() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t KernelCounters::start_inflight() {
  std::uint64_t sequence = next_operation_sequence();
  std::lock_guard lock(inflight_mutex);
  inflight_reads.emplace_back(sequence, Clock::now());
  return sequence;
}

void KernelCounters::finish_inflight(std::uint64_t sequence) {
  std::lock_guard lock(inflight_mutex);
  for (auto& entry : inflight_reads) {
    if (entry.first == sequence) {
      entry = inflight_reads.back();
      inflight_reads.pop_back();
      return;
    }
  }
}

KernelStats KernelCounters::snapshot() {
  KernelStats s;
  s.queued_reads = queued_reads.load();
  s.queued_writes = queued_writes.load();
  s.active_reads = active_reads.load();
  s.active_write = active_write.load();
  s.reads = reads.load();
  s.writes = writes.load();
  s.rollbacks = rollbacks.load();
  s.checkpoints = checkpoints.load();
  s.checkpoint_busy = checkpoint_busy.load();
  s.checkpoint_total_us = checkpoint_total_us.load();
  s.checkpoint_max_us = checkpoint_max_us.load();
  s.wal_bytes = wal_bytes.load();
  {
    std::lock_guard lock(inflight_mutex);
    auto now = Clock::now();
    for (const auto& [sequence, started] : inflight_reads) {
      std::uint64_t age = whole_micros(now - started);
      if (age > s.oldest_active_read_us) s.oldest_active_read_us = age;
    }
  }
  s.max_queue_wait_us = max_queue_wait_us.load();
  s.max_lease_us = max_lease_us.load();
  return s;
}

}  // namespace morvane::db::detail
