#pragma once

// The storage operations on trigger definitions, one function per op key,
// and the row reads that other trigger operations share inside their own
// transactions.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "triggers/trigger_records.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}  // namespace morvane::db

namespace morvane::triggers {

inline constexpr const char* kOpTriggerSave = "trigger.save";
inline constexpr const char* kOpTriggerSetEnabled = "trigger.set_enabled";
inline constexpr const char* kOpTriggerDelete = "trigger.delete";
inline constexpr const char* kOpTriggerLoad = "trigger.load";
inline constexpr const char* kOpTriggerList = "trigger.list";

inline constexpr const char* kUnsupportedTriggerKind = "Unsupported trigger kind '{}'.";
inline constexpr const char* kTriggerNameEmpty = "Trigger name cannot be empty";
inline constexpr const char* kTriggerNotFound = "Trigger '{}' was not found";

// The twelve columns every read of triggers selects, the last one the
// number of bindings; callers add their condition and order.
inline constexpr const char* kTriggerSelect =
    "SELECT t.id, t.name, t.kind, t.config_json, t.enabled, t.last_fired_at, t.next_fire_at, t.last_status, "
    "t.last_error, t.created_at, t.updated_at, "
    "COALESCE((SELECT COUNT(*) FROM process_trigger_bindings b WHERE b.trigger_id = t.id), 0) FROM triggers t";

std::expected<TriggerRecord, std::string> map_trigger_row(const db::Statement& row);
// None when no trigger has the id.
std::expected<std::optional<TriggerRecord>, std::string> query_trigger_row(db::Transaction& tx,
                                                                           const std::string& id);

// Creates the trigger or replaces its definition: an existing row keeps its
// created_at and its last_ columns. The kind and the trimmed name are
// checked before any database work.
std::expected<TriggerRecord, std::string> save_trigger_row(const db::DbHandle& db, const TriggerSaveInput& input,
                                                           const std::optional<std::string>& next_fire_at);
// Changes only enabled and updated_at.
std::expected<TriggerRecord, std::string> set_trigger_row_enabled(const db::DbHandle& db, const std::string& id,
                                                                  bool enabled);
// The trigger's bindings and poll state go with it; its events stay, without
// their trigger and binding.
std::expected<void, std::string> delete_trigger_row(const db::DbHandle& db, const std::string& id);
std::expected<TriggerRecord, std::string> load_trigger_row(const db::DbHandle& db, const std::string& id);
// Enabled first, then by ASCII-folded name, then newest updated_at first.
std::expected<std::vector<TriggerRecord>, std::string> list_trigger_rows(const db::DbHandle& db);

}  // namespace morvane::triggers
