#pragma once

// The storage operations on bindings of triggers to processes, one function
// per op key. Every read joins the process for its title, so a binding whose
// process row is gone is never returned.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "records/process/process_inputs.hpp"
#include "triggers/trigger_records.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}  // namespace morvane::db

namespace morvane::triggers {

inline constexpr const char* kOpBindingSave = "trigger.binding.save";
inline constexpr const char* kOpBindingDelete = "trigger.binding.delete";
inline constexpr const char* kOpBindingLoad = "trigger.binding.load";
inline constexpr const char* kOpBindingListForTrigger = "trigger.binding.list_for_trigger";
inline constexpr const char* kOpBindingListForProcess = "trigger.binding.list_for_process";

inline constexpr const char* kUnsupportedConcurrencyPolicy = "Unsupported trigger concurrency policy '{}'.";
inline constexpr const char* kBindingNotFound = "Trigger binding '{}' was not found";

inline constexpr const char* kBindingSelect =
    "SELECT b.id, b.trigger_id, b.process_id, p.title, b.process_version, b.start_input_values_json, "
    "b.concurrency_policy, b.enabled, b.created_at, b.updated_at FROM process_trigger_bindings b "
    "JOIN processes p ON p.id = b.process_id";

bool is_concurrency_policy(std::string_view policy);

std::expected<TriggerBindingRecord, std::string> map_trigger_binding_row(const db::Statement& row);
std::expected<std::optional<TriggerBindingRecord>, std::string> query_trigger_binding_row(db::Transaction& tx,
                                                                                         const std::string& id);
// By ASCII-folded process title, then oldest first.
std::expected<std::vector<TriggerBindingRecord>, std::string> query_trigger_bindings_for_trigger(
    db::Transaction& tx, const std::string& trigger_id);

// Creates the binding or replaces every column of it but its created_at (an
// optional value left out clears the stored one). The policy is checked
// before an id is drawn; unknown triggers and processes are refused by their
// foreign keys.
std::expected<TriggerBindingRecord, std::string> save_trigger_binding(const db::DbHandle& db,
                                                                      const records::TriggerBindingSaveInput& input);
// The binding's events stay, without it.
std::expected<void, std::string> delete_trigger_binding(const db::DbHandle& db, const std::string& id);
// None when no binding has the id.
std::expected<std::optional<TriggerBindingRecord>, std::string> load_trigger_binding(const db::DbHandle& db,
                                                                                    const std::string& id);
std::expected<std::vector<TriggerBindingRecord>, std::string> list_trigger_bindings_for_trigger(
    const db::DbHandle& db, const std::string& trigger_id);
// Oldest first, whatever the trigger.
std::expected<std::vector<TriggerBindingRecord>, std::string> list_trigger_bindings_for_process(
    const db::DbHandle& db, const std::string& process_id);

}  // namespace morvane::triggers
