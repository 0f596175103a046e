#pragma once

#include <cstdint>
#include <string>

namespace morvane::db {

// The kernel's counters at one moment, in the order in which they are printed.
struct KernelStats {
  std::uint64_t queued_reads = 0;
  std::uint64_t queued_writes = 0;
  std::uint64_t active_reads = 0;
  bool active_write = false;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
  std::uint64_t rollbacks = 0;
  std::uint64_t checkpoints = 0;
  std::uint64_t checkpoint_busy = 0;
  std::uint64_t checkpoint_total_us = 0;
  std::uint64_t checkpoint_max_us = 0;
  std::uint64_t wal_bytes = 0;
  std::uint64_t oldest_active_read_us = 0;
  std::uint64_t max_queue_wait_us = 0;
  std::uint64_t max_lease_us = 0;
};

// "phase=kernel_shutdown queued_reads=... max_lease_us=...", the storage line
// written when the kernel shuts down.
std::string shutdown_line(const KernelStats& stats);

}  // namespace morvane::db
