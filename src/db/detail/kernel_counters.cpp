/*
 * Keeps job counts, waits and lease times in atomics without a lock, and folds them into one
 * KernelStats on request. A worker brackets each job with start_job and finish_job on its own
 * slot. A snapshot reads one atomic after another while workers carry on, so its figures need not
 * belong to the same instant.
 */
#include "db/detail/kernel_counters.hpp"

#include <algorithm>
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
  // A failed exchange reloads current, so the loop ends once this value is stored or a rival's is
  // at least as large. With 5 stored and 9 offered, a rival's 12 makes the exchange fail and the
  // loop stop.
  while (value > current && !maximum.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

std::uint64_t next_operation_sequence() noexcept {
  constexpr std::uint64_t kBlock = 1024;
  static std::atomic<std::uint64_t> counter{1};
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  // Equal on a thread's first call and again after 1024 numbers. The first block is 1 to 1024, the
  // next starts at 1025; numbers a finished thread left unused are skipped, so gaps are normal.
  if (next == end) {
    next = counter.fetch_add(kBlock, std::memory_order_relaxed);
    end = next + kBlock;
  }
  return next++;
}

void KernelCounters::start_job(std::size_t slot, Clock::time_point started) noexcept {
  workers[slot].running_since.store(started.time_since_epoch().count(), std::memory_order_relaxed);
}

void KernelCounters::finish_job(std::size_t slot, Clock::duration lease) noexcept {
  WorkerCounters& worker = workers[slot];
  worker.running_since.store(WorkerCounters::kIdle, std::memory_order_relaxed);
  // Only this worker writes its slot: no read-modify-write needed.
  worker.jobs.store(worker.jobs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  raise_to(worker.max_lease_us, whole_micros(lease));
}

KernelStats KernelCounters::snapshot() const {
  KernelStats s;
  s.queued_reads = queued_reads.value.load();
  s.queued_writes = queued_writes.value.load();
  const auto now = Clock::now();
  for (std::size_t slot = 0; slot < workers.size(); ++slot) {
    const WorkerCounters& worker = workers[slot];
    const Clock::rep since = worker.running_since.load();
    const std::uint64_t jobs = worker.jobs.load();
    if (slot == kWriterSlot) {
      s.writes = jobs;
      s.active_write = since != WorkerCounters::kIdle;
    } else {
      s.reads += jobs;
      if (since != WorkerCounters::kIdle) {
        ++s.active_reads;
        // The clock was read before the slots, so a job started since then has a negative age,
        // which whole_micros turns into 0.
        s.oldest_active_read_us =
            std::max(s.oldest_active_read_us, whole_micros(now - Clock::time_point(Clock::duration(since))));
      }
    }
    s.max_queue_wait_us = std::max(s.max_queue_wait_us, worker.max_queue_wait_us.load());
    s.max_lease_us = std::max(s.max_lease_us, worker.max_lease_us.load());
  }
  s.rollbacks = rollbacks.load();
  s.checkpoints = checkpoints.load();
  s.checkpoint_busy = checkpoint_busy.load();
  s.checkpoint_total_us = checkpoint_total_us.load();
  s.checkpoint_max_us = checkpoint_max_us.load();
  s.wal_bytes = wal_bytes.load();
  return s;
}

}  // namespace morvane::db::detail
