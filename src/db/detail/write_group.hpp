#pragma once

#include <cstddef>
#include <vector>

#include "db/connection.hpp"
#include "db/detail/kernel_job.hpp"

namespace morvane::db::detail {

// How many queued writes the writer takes into one transaction at most.
inline constexpr std::size_t kWriteGroupLimit = 64;

// Writes that were queued together, committed in one transaction: fewer
// commits, and the pages they share go to the log once. Each job runs in a
// savepoint of its own, so a failing one is undone alone and answered with
// its own error. Nobody is answered before the commit, and a group holding a
// synced write commits at the full safety level, so that write is on disk
// when its caller hears of it.
void run_write_group(std::vector<JobPtr> jobs, Connection& connection);

}  // namespace morvane::db::detail
