/*
 * Splits a flat list of runs into one group per process, with groups and their runs in the order
 * the runs arrived.
 */
#include "records/process/process_listing.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace morvane::records {

std::vector<ProcessThreadRunGroup> group_thread_runs(std::vector<ProcessRunRecord> runs) {
  std::vector<ProcessThreadRunGroup> groups;
  for (auto& run : runs) {
    // A linear search over the groups keeps their arrival order without a separate index.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ProcessThreadRunGroup& g) { return g.process_id == run.process_id; });
    if (group == groups.end()) {
      groups.push_back(ProcessThreadRunGroup{.process_id = run.process_id,
                                             .process_title = run.process_title,
                                             .latest_run_id = run.id,
                                             .latest_started_at = run.started_at,
                                             .runs = {}});
      // push_back may reallocate, so the earlier iterator cannot be reused.
      group = std::prev(groups.end());
    }
    // Moved last: a new group copies its heading from this run first.
    group->runs.push_back(std::move(run));
  }
  return groups;
}

}  // namespace morvane::records
