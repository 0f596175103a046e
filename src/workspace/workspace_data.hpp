#pragma once

// Counting and deleting the run-time data of the workspace by category,
// inside the caller's transaction. The files of deleted rows are removed
// later by file jobs queued in the same transaction.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "records/workspace_data_records.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::workspace {

inline constexpr const char* kOpWorkspaceStats = "workspace.stats";
inline constexpr const char* kOpWorkspacePurge = "workspace.purge";
inline constexpr const char* kWorkspaceCorrelation = "workspace";
inline constexpr const char* kStopRunsBeforePurge =
    "Stop all running agent and process runs before deleting workspace data.";

// The twelve counted categories in their fixed order.
std::expected<records::WorkspaceDataStats, std::string> workspace_table_counts(db::Transaction& tx);

// Refuses while a chat run or a process run is running; queues the file jobs
// of the rows it removes with `now` as their time; the number of rows the
// scope's own DELETE statements removed.
std::expected<std::uint64_t, std::string> purge_workspace_job(db::Transaction& tx, records::DataPurgeScope scope,
                                                              std::int64_t now);

}  // namespace morvane::workspace
