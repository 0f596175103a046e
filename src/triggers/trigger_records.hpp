#pragma once

// Triggers, their bindings to processes and their events as storage reads
// them, with their JSON forms (every key always written, absent as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json/record.hpp"

namespace morvane::triggers {

// The six kinds, compared exactly.
inline constexpr const char* kTriggerKinds[] = {"interval", "schedule", "polling", "remote", "event", "process_event"};
bool is_trigger_kind(std::string_view kind);

// The input of a save; the next fire time is passed beside it.
struct TriggerSaveInput {
  std::optional<std::string> id;
  std::string name;
  std::string kind;
  nlohmann::json config;
  bool enabled = true;
};

inline auto json_record(json::Of<TriggerSaveInput>) {
  using R = TriggerSaveInput;
  return json::record<R>("TriggerSaveInput", json::field(&R::id, "id"), json::field(&R::name, "name"),
                         json::field(&R::kind, "kind"), json::field(&R::config, "config"),
                         json::field(&R::enabled, "enabled").or_default(true));
}

struct SetTriggerEnabledInput {
  std::string id;
  bool enabled = true;
};

inline auto json_record(json::Of<SetTriggerEnabledInput>) {
  using R = SetTriggerEnabledInput;
  return json::record<R>("SetTriggerEnabledInput", json::field(&R::id, "id"), json::field(&R::enabled, "enabled"));
}

// A firing by hand; no payload (or JSON null) fires with {"test": true}.
struct TestTriggerInput {
  std::string trigger_id;
  std::optional<nlohmann::json> payload;
};

inline auto json_record(json::Of<TestTriggerInput>) {
  using R = TestTriggerInput;
  return json::record<R>("TestTriggerInput", json::field(&R::trigger_id, "triggerId"),
                         json::field(&R::payload, "payload").or_default());
}

struct TriggerRecord {
  std::string id;
  std::string name;
  std::string kind;
  nlohmann::json config;
  bool enabled = true;
  std::optional<std::string> last_fired_at;
  std::optional<std::string> next_fire_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  // Every binding counts, enabled or not.
  std::int64_t connected_process_count = 0;
  std::string created_at;
  std::string updated_at;
};

inline auto json_record(json::Of<TriggerRecord>) {
  using R = TriggerRecord;
  return json::record<R>(
      "TriggerRecord", json::field(&R::id, "id"), json::field(&R::name, "name"), json::field(&R::kind, "kind"),
      json::field(&R::config, "config"), json::field(&R::enabled, "enabled"),
      json::field(&R::last_fired_at, "lastFiredAt"), json::field(&R::next_fire_at, "nextFireAt"),
      json::field(&R::last_status, "lastStatus"), json::field(&R::last_error, "lastError"),
      json::field(&R::connected_process_count, "connectedProcessCount"), json::field(&R::created_at, "createdAt"),
      json::field(&R::updated_at, "updatedAt"));
}

// Policies of a binding: "queue" (the default), "skip", "concurrent".
inline constexpr const char* kConcurrencyPolicies[] = {"queue", "skip", "concurrent"};

struct TriggerBindingRecord {
  std::string id;
  std::string trigger_id;
  std::string process_id;
  // Joined from the process row when read.
  std::string process_title;
  std::optional<std::string> process_version;
  std::optional<nlohmann::json> start_input_values;
  std::string concurrency_policy;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;
};

inline auto json_record(json::Of<TriggerBindingRecord>) {
  using R = TriggerBindingRecord;
  return json::record<R>("TriggerBindingRecord", json::field(&R::id, "id"), json::field(&R::trigger_id, "triggerId"),
                         json::field(&R::process_id, "processId"), json::field(&R::process_title, "processTitle"),
                         json::field(&R::process_version, "processVersion"),
                         json::field(&R::start_input_values, "startInputValues"),
                         json::field(&R::concurrency_policy, "concurrencyPolicy"), json::field(&R::enabled, "enabled"),
                         json::field(&R::created_at, "createdAt"), json::field(&R::updated_at, "updatedAt"));
}

// Event statuses: "queued", "claimed", "dispatched", then "succeeded",
// "failed", "cancelled" or "skipped" ("received" is allowed, written by nothing).
struct TriggerEventRecord {
  std::string id;
  std::optional<std::string> trigger_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> trigger_name;
  std::optional<std::string> process_id;
  std::optional<std::string> process_title;
  std::optional<std::string> process_version;
  std::optional<std::string> process_run_id;
  std::string status;
  std::string source_kind;
  std::optional<std::string> source_event_name;
  // A stored JSON null reads as absent too.
  std::optional<nlohmann::json> payload;
  std::optional<std::string> error;
  std::optional<std::string> origin_trigger_event_id;
  std::optional<std::string> origin_process_run_id;
  std::string created_at;
  std::optional<std::string> dispatched_at;
  std::optional<std::string> finished_at;
};

inline auto json_record(json::Of<TriggerEventRecord>) {
  using R = TriggerEventRecord;
  return json::record<R>(
      "TriggerEventRecord", json::field(&R::id, "id"), json::field(&R::trigger_id, "triggerId"),
      json::field(&R::binding_id, "bindingId"), json::field(&R::trigger_name, "triggerName"),
      json::field(&R::process_id, "processId"), json::field(&R::process_title, "processTitle"),
      json::field(&R::process_version, "processVersion"), json::field(&R::process_run_id, "processRunId"),
      json::field(&R::status, "status"), json::field(&R::source_kind, "sourceKind"),
      json::field(&R::source_event_name, "sourceEventName"), json::field(&R::payload, "payload"),
      json::field(&R::error, "error"), json::field(&R::origin_trigger_event_id, "originTriggerEventId"),
      json::field(&R::origin_process_run_id, "originProcessRunId"), json::field(&R::created_at, "createdAt"),
      json::field(&R::dispatched_at, "dispatchedAt"), json::field(&R::finished_at, "finishedAt"));
}

// What a dispatcher's claim took.
struct ClaimedTriggerEvent {
  std::string id;
  std::string process_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> process_version;
  // 1 on the first claim.
  std::uint32_t attempt = 0;
  std::int64_t claim_expires_at = 0;
};

// The change-detection state of a polling trigger; both absent when none is kept.
struct TriggerPollState {
  std::optional<std::string> cursor_json;
  std::optional<std::string> response_hash;
};

}  // namespace morvane::triggers
