#pragma once

// The path by which delegation data changes: one storage operation per
// change, then "delegation.changed" with the plan's id once it committed.
// Copies share the database handle and the hub.

#include <expected>
#include <optional>
#include <string>

#include "db/db_handle.hpp"
#include "events/event_hub.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::delegation {

inline constexpr const char* kOpRecordRemoteProgress = "delegation.task.remote_progress";
inline constexpr const char* kTaskDoesNotExist = "Delegation task '{}' does not exist.";

// Inside the write: keeps a stored remote id where none is given, appends
// "task.remote_progress" with the values given; the task's plan id.
std::expected<std::string, std::string> record_remote_progress_row(db::Transaction& tx, const std::string& task_id,
                                                                   const std::string& remote_state,
                                                                   const std::optional<std::string>& remote_task_id,
                                                                   const std::optional<std::string>& remote_context_id);

struct DelegationRepository {
  db::DbHandle db;
  events::EventHub hub;

  std::expected<void, std::string> record_remote_progress(const std::string& task_id,
                                                          const std::optional<std::string>& remote_task_id,
                                                          const std::optional<std::string>& remote_context_id,
                                                          const std::string& remote_state) const;
};

}  // namespace morvane::delegation
