#pragma once

// The two lists of process runs the front end shows: every run, and the runs
// of one conversation thread grouped by process.

#include <expected>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "records/process/process_listing.hpp"

namespace morvane::process {

inline constexpr const char* kOpProcessRunList = "process.run.list";
inline constexpr const char* kOpProcessRunListForThread = "process.run.list_for_thread";

// Newest "updatedAt" first, then newest start; archived processes included.
std::expected<std::vector<records::ProcessRunSummaryRecord>, std::string> list_process_runs_op(const db::DbHandle& db);

std::expected<std::vector<records::ProcessThreadRunGroup>, std::string> list_process_runs_for_thread_op(
    const db::DbHandle& db, const std::string& workspace_thread_id);

}  // namespace morvane::process
