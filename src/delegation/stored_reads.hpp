#pragma once

// Reads for callers that only write their records out (the snapshot and event
// list commands): JSON columns stay in the text they were stored in when it
// is the writer's own form of their value, so they are neither read nor
// written again; any other text is written from its value as before.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "delegation/delegation_records.hpp"
#include "utils/json/raw_json.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}  // namespace morvane::db

namespace morvane::delegation {

struct DelegationService;
struct DelegationPlanLookupInput;

struct TaskStoredColumns {
  using StringList = json::RawJson;
  using ValueList = json::RawJson;
  using OptionalValue = json::RawJson;
};

using StoredDelegationTask = BasicDelegationTask<TaskStoredColumns>;
using StoredPlanSnapshot = BasicDelegationPlanSnapshot<StoredDelegationTask>;
using StoredDelegationEvent = BasicDelegationEvent<json::RawJson>;

// Each writes what the column's value, as the matching parse_*_column (or a
// NULL optional column) reads it, would write: the stored text itself when it
// is that very text.
json::RawJson stored_json_column(std::string text);
json::RawJson stored_optional_json_column(std::optional<std::string> text);
json::RawJson stored_string_list_column(std::string text);
json::RawJson stored_value_list_column(std::string text);

std::expected<StoredDelegationTask, std::string> stored_task_from_row(const db::Statement& row);
std::expected<StoredDelegationEvent, std::string> stored_event_from_row(const db::Statement& row);

// query_plan_tasks and query_event_page with the columns as stored.
std::expected<std::vector<StoredDelegationTask>, std::string> query_stored_plan_tasks(db::Transaction& tx,
                                                                                      const std::string& plan_id);
std::expected<std::vector<StoredDelegationEvent>, std::string> query_stored_event_page(db::Transaction& tx,
                                                                                       const std::string& plan_id,
                                                                                       std::int64_t after_sequence,
                                                                                       std::int64_t limit);

// read_plan_tasks and read_event_page with the columns as stored (the same
// storage operations).
std::expected<std::vector<StoredDelegationTask>, std::string> read_stored_plan_tasks(const db::DbHandle& db,
                                                                                     const std::string& plan_id);
std::expected<std::vector<StoredDelegationEvent>, std::string> read_stored_event_page(const db::DbHandle& db,
                                                                                      const std::string& plan_id,
                                                                                      std::int64_t after_sequence,
                                                                                      std::int64_t limit);

// DelegationService::find_plan_for_run with the tasks' columns as stored.
std::expected<std::optional<StoredPlanSnapshot>, std::string> find_stored_plan_for_run(
    const DelegationService& service, const DelegationPlanLookupInput& lookup);

}  // namespace morvane::delegation
