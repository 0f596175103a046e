/*
 * Holds the plain structs that carry usage from the database queries to the JSON body, with the
 * texts and the batch size used around them. A run owns its node runs by value, so a report stays
 * usable after the transaction that read it.
 */
#pragma once

// The usage report of one finished run of an enterprise process, as listed
// from storage and sent to "/v2/desktop/enterprise/process-runs".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::enterprise {

// Most runs sent in one upload; the rest stay due. With 120 runs waiting, three successful uploads
// take 50, 50 and 20.
inline constexpr std::int64_t kUsageBatchLimit = 50;
inline constexpr const char* kUsageLogTarget = "usage";
inline constexpr const char* kUsageUploadedLine = "run_id={} phase=enterprise_usage_upload uploaded={}";
inline constexpr const char* kUsageFailedLine = "run_id={} phase=enterprise_usage_upload_failed error={}";

inline constexpr const char* kOpUsageListPending = "enterprise.usage.list_pending";
inline constexpr const char* kOpUsageMarkUploaded = "enterprise.usage.mark_uploaded";
inline constexpr const char* kOpUsageMarkFailed = "enterprise.usage.mark_failed";

struct NodeRunUsageReport {
  std::string local_node_run_id;
  std::string local_node_id;
  std::string node_label;
  std::int64_t attempt = 0;
  std::string status;
  // The query fills this and the two model names below with an empty string when the node run has
  // no usage events.
  std::string model_endpoint_resource_id;
  std::string model_provider;
  std::string model_name;
  // The token counters are sums over the usage events of the node run, 0 when there are none.
  std::int64_t output_tokens = 0;
  std::int64_t reasoning_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t non_cache_input_tokens = 0;
  std::string started_at;
  std::optional<std::string> finished_at;
};

struct ProcessRunUsageReport {
  std::string local_run_id;
  std::string local_process_id;
  std::string process_resource_id;
  std::string process_title;
  std::string process_version;
  std::string status;
  std::string started_at;
  std::string updated_at;
  std::optional<std::string> finished_at;
  // Filled by a second query after the run itself is read; a run without valid node runs keeps an
  // empty list.
  std::vector<NodeRunUsageReport> nodes;
};

// {"runs":[...]} compactly, every member in its order, absent times as null.
std::string usage_reports_body(const std::vector<ProcessRunUsageReport>& reports);

}  // namespace morvane::enterprise
