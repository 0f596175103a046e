#pragma once

// Every model turn on the event hub as it starts and ends, and the tokens of
// a process node's completed calls as rows of `process_model_usage_events`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/db_handle.hpp"
#include "orchestrator/orchestrator_run.hpp"
#include "model/records/model_turn_response.hpp"

namespace morvane::orchestrator::turn {

inline constexpr const char* kOpPersistModelUsage = "process.model_usage.persist";

// The five counts of a usage row, each at least 0.
struct UsageRowCounts {
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  std::int64_t cache_write = 0;
  std::int64_t cache_read = 0;
  std::int64_t non_cache_input = 0;

  bool empty() const { return output <= 0 && reasoning <= 0 && cache_write <= 0 && cache_read <= 0 && non_cache_input <= 0; }
  friend bool operator==(const UsageRowCounts&, const UsageRowCounts&) = default;
};

UsageRowCounts usage_row_counts(const model::ModelUsage& usage);

struct ModelUsageRow {
  std::string run_id;
  std::string process_run_id;
  std::string endpoint_id;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> managed_resource_id;
  std::uint64_t model_turn = 0;
  std::uint64_t duration_ms = 0;
  UsageRowCounts counts;
};

std::expected<void, std::string> persist_model_usage(const db::DbHandle& db, ModelUsageRow row);

// Publishes the turn's event and, for a completed process-node call with
// usage, stores its row; a storage failure is only logged.
void record_model_turn_usage(const OrchestratorRun& run, std::string_view code, std::string_view status,
                             std::optional<std::uint64_t> duration_ms, const std::optional<model::ModelUsage>& usage,
                             std::optional<std::string> error);

}  // namespace morvane::orchestrator::turn
