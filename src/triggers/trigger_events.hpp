#pragma once

// The storage operations that create and read trigger events, one function
// per op key. Status changes after creation belong to the dispatch claims
// and to the end of the process run an event started.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db_handle.hpp"
#include "triggers/trigger_records.hpp"

namespace morvane::db {
class Statement;
class Transaction;
}  // namespace morvane::db

namespace morvane::triggers {

inline constexpr const char* kOpEventInsert = "trigger.event.insert";
inline constexpr const char* kOpEventLoad = "trigger.event.load";
inline constexpr const char* kOpEventList = "trigger.event.list";
inline constexpr const char* kOpEventListRemoteDelivery = "trigger.event.list_remote_delivery";

inline constexpr const char* kTriggerEventNotFound = "Trigger event '{}' was not found";
inline constexpr int kTriggerEventListLimit = 200;

inline constexpr const char* kTriggerEventSelect =
    "SELECT e.id, e.trigger_id, e.binding_id, t.name, e.process_id, p.title, e.process_version, e.process_run_id, "
    "e.status, e.source_kind, e.source_event_name, e.payload_json, e.error, e.origin_trigger_event_id, "
    "e.origin_process_run_id, e.created_at, e.dispatched_at, e.finished_at FROM trigger_events e "
    "LEFT JOIN triggers t ON t.id = e.trigger_id LEFT JOIN processes p ON p.id = e.process_id";

// What a firing records for one binding; the table's constraints check the
// status and the ids.
struct NewTriggerEvent {
  std::optional<std::string> trigger_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> process_id;
  std::optional<std::string> process_version;
  std::string status;
  std::string source_kind;
  std::optional<std::string> source_event_name;
  // Absent is stored as NULL, a JSON null as the text "null".
  std::optional<nlohmann::json> payload;
  std::optional<std::string> origin_trigger_event_id;
  std::optional<std::string> origin_process_run_id;
};

std::expected<TriggerEventRecord, std::string> map_trigger_event_row(const db::Statement& row);
std::expected<std::optional<TriggerEventRecord>, std::string> query_trigger_event_row(db::Transaction& tx,
                                                                                     const std::string& id);

std::expected<TriggerEventRecord, std::string> insert_trigger_event(const db::DbHandle& db,
                                                                    const NewTriggerEvent& event);
std::expected<TriggerEventRecord, std::string> load_trigger_event(const db::DbHandle& db, const std::string& id);
// The newest 200 events by created_at text, of one trigger or of all.
std::expected<std::vector<TriggerEventRecord>, std::string> list_trigger_event_records(
    const db::DbHandle& db, const std::optional<std::string>& trigger_id);
// The "remote" events stored for a delivery id, oldest first.
std::expected<std::vector<TriggerEventRecord>, std::string> list_remote_delivery_events(const db::DbHandle& db,
                                                                                       const std::string& delivery_id);

}  // namespace morvane::triggers
