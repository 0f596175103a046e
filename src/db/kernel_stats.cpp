/*
 * Renders a snapshot of the kernel's counters as one line of key=value pairs for the log.
 */
#include "db/kernel_stats.hpp"

#include <fmt/format.h>

namespace morvane::db {

std::string shutdown_line(const KernelStats& s) {
  // Placeholders are matched by position only, so a new counter needs its key and its argument at
  // the same place in both lists.
  return fmt::format(
      "phase=kernel_shutdown queued_reads={} queued_writes={} active_reads={} active_write={} reads={} "
      "writes={} rollbacks={} checkpoints={} checkpoint_busy={} checkpoint_total_us={} checkpoint_max_us={} "
      "wal_bytes={} oldest_active_read_us={} max_queue_wait_us={} max_lease_us={}",
      s.queued_reads, s.queued_writes, s.active_reads, s.active_write, s.reads, s.writes, s.rollbacks,
      s.checkpoints, s.checkpoint_busy, s.checkpoint_total_us, s.checkpoint_max_us, s.wal_bytes,
      s.oldest_active_read_us, s.max_queue_wait_us, s.max_lease_us);
}

}  // namespace morvane::db
