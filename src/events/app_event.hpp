#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace morvane::events {

// The stored form of an application event. The hub carries it unchanged.
struct AppEventEnvelope {
  std::string id;  // "appevt-…"
  std::string name;
  std::string occurred_at;
  std::string source;
  std::optional<std::string> subject_id;
  nlohmann::json payload;
  std::optional<std::string> origin_trigger_event_id;
  std::optional<std::string> origin_process_run_id;

  bool operator==(const AppEventEnvelope&) const = default;
};

// The JSON form: every key present, absent optional texts as null.
nlohmann::json app_event_envelope_to_json(const AppEventEnvelope& envelope);

// A named change of one entity ("delegation.changed", "trigger.dispatch",
// "trigger.scheduler").
struct AppEventChanged {
  std::string name;
  std::string subject_id;

  bool operator==(const AppEventChanged&) const = default;
};

// What services publish to each other on the hub's application channel.
using AppEvent = std::variant<AppEventChanged, AppEventEnvelope>;

const std::string& app_event_name(const AppEvent& event);

}  // namespace morvane::events
