#pragma once

// The report state of process runs per enterprise
// (`enterprise_process_run_report_state`) and the listing of the runs whose
// report is due. Each operation is one transaction, correlation id the
// enterprise id.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "enterprise/usage_records.hpp"

namespace morvane::enterprise {

// Finished runs of managed processes not yet 'uploaded' for the enterprise,
// newest first, with their node runs. Only runs whose process the
// enterprise's own artifacts name: a run of another organization's process
// never reaches this one.
std::expected<std::vector<ProcessRunUsageReport>, std::string> list_pending_usage_reports(
    const db::DbHandle& db, const std::string& enterprise_id, std::int64_t limit);

std::expected<void, std::string> mark_usage_uploaded_rows(const db::DbHandle& db,
                                                          const std::vector<std::string>& run_ids,
                                                          const std::string& enterprise_id, const std::string& now);
std::expected<void, std::string> mark_usage_failed_rows(const db::DbHandle& db,
                                                        const std::vector<std::string>& run_ids,
                                                        const std::string& enterprise_id, const std::string& error,
                                                        const std::string& now);

}  // namespace morvane::enterprise
