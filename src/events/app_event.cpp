/*
 * Reads application events: one function writes a full envelope as JSON, the other gets the name
 * of whichever form the variant holds.
 */
#include "events/app_event.hpp"

namespace morvane::events {

namespace {
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json app_event_envelope_to_json(const AppEventEnvelope& envelope) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = envelope.id;
  out["name"] = envelope.name;
  out["occurredAt"] = envelope.occurred_at;
  out["source"] = envelope.source;
  out["subjectId"] = optional_text(envelope.subject_id);
  out["payload"] = envelope.payload;
  out["originTriggerEventId"] = optional_text(envelope.origin_trigger_event_id);
  out["originProcessRunId"] = optional_text(envelope.origin_process_run_id);
  return out;
}

// The reference points into the event, so it must not be used after the event is gone. The lambda
// needs a name member in both forms.
const std::string& app_event_name(const AppEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.name; }, event);
}

}  // namespace morvane::events
