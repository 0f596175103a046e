#pragma once

// Start-up recovery of delegation tasks: a task the previous process left
// "running" goes back to "ready" with its claim's attempt given back, and
// its plan is announced as changed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "events/event_hub.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::delegation {

struct RecoveredTask {
  std::string task_id;
  std::string plan_id;
  bool operator==(const RecoveredTask&) const = default;
};

// One row of the plan's event log (prefix "delegation-event"); its id.
std::expected<std::string, std::string> append_event(db::Transaction& tx, std::string_view plan_id,
                                                     const std::optional<std::string>& task_id,
                                                     std::string_view event_type, const nlohmann::json& payload);

// Oldest first (created_at, then id); one "task.recovered" event each.
std::expected<std::vector<RecoveredTask>, std::string> recover_running_tasks(db::Transaction& tx);

// The operation under "startup", then "delegation.changed" once per
// recovered task in order; the number recovered.
std::expected<std::size_t, std::string> recover_interrupted_tasks(const db::DbHandle& db,
                                                                  const events::EventHub& hub);

}  // namespace morvane::delegation
