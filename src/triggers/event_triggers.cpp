/*
 * Decides which triggers an app event sets off and hands each of them to fire_trigger. Ordinary
 * events are matched by name, then by the trigger's filter, then checked against the trigger that
 * caused them, so that a trigger does not set itself off unless its config allows it. The
 * sub-process event takes its own path and fires the one trigger named in its payload. Both paths
 * pass the envelope's origin ids on, which is what lets a later event be traced back to its
 * trigger.
 */
#include "triggers/event_triggers.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "triggers/trigger_events.hpp"
#include "triggers/trigger_rows.hpp"
#include "utils/json/strict_equal.hpp"

namespace morvane::triggers {
namespace {

// "source" and "subjectId" are read from the envelope itself, even if the payload has members of
// those names; other keys are looked up at the top level of the payload.
bool condition_holds(const std::string& key, const nlohmann::json& expected, const events::AppEventEnvelope& envelope) {
  if (key == "source") return morvane::json::json_equal_strict(expected, nlohmann::json(envelope.source));
  if (key == "subjectId")
    return envelope.subject_id && morvane::json::json_equal_strict(expected, nlohmann::json(*envelope.subject_id));
  if (!envelope.payload.is_object()) return false;
  const auto member = envelope.payload.find(key);
  // A missing member does not match, not even when the filter expects null.
  return member != envelope.payload.end() && morvane::json::json_equal_strict(expected, *member);
}

// Only a JSON true counts; the string "true", the number 1 or a missing member leave
// self-triggering off.
bool allows_self_trigger(const TriggerRecord& trigger) {
  if (!trigger.config.is_object()) return false;
  const auto allow = trigger.config.find("allowSelfTrigger");
  return allow != trigger.config.end() && allow->is_boolean() && allow->get<bool>();
}

// The trigger that created the origin event; none when the envelope names no
// origin, the event is unknown or its trigger was deleted.
std::expected<std::optional<std::string>, std::string> origin_trigger_of(const TriggerService& service,
                                                                         const events::AppEventEnvelope& envelope) {
  if (!envelope.origin_trigger_event_id) return std::nullopt;
  const std::string id = *envelope.origin_trigger_event_id;
  auto event = db::db_read(service.db, kOpEventLoad, id,
                           [id](db::Transaction& tx) { return query_trigger_event_row(tx, id); });
  if (!event) return std::unexpected(std::move(event.error()));
  if (!*event) return std::nullopt;
  return (*event)->trigger_id;
}

// Fires the trigger the payload names, without the filter and self-trigger checks used for
// ordinary events. A missing triggerId is a quiet success.
std::expected<void, std::string> carry_out_sub_process(const TriggerService& service, const process::RunEmit& emit,
                                                       const events::AppEventEnvelope& envelope) {
  const auto requested = envelope.payload.is_object() ? envelope.payload.find("triggerId") : envelope.payload.end();
  // The runner announces every sub-process dispatch; only one that names a
  // trigger asks for a firing.
  if (!envelope.payload.is_object() || requested == envelope.payload.end()) return {};
  // A triggerId that is present but not a string, null included, is an error, unlike a missing
  // one.
  if (!requested->is_string()) return std::unexpected(std::string(kSubProcessMissingTriggerId));
  auto trigger = load_trigger_row(service.db, requested->get<std::string>());
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  // The payload goes on as it came, whereas ordinary events wrap the whole envelope under "event".
  auto fired = fire_trigger(service, emit, *trigger,
                            FiringSource{.source_kind = "process_event",
                                         .source_event_name = envelope.name,
                                         .payload = envelope.payload,
                                         .origin_trigger_event_id = envelope.origin_trigger_event_id,
                                         .origin_process_run_id = envelope.origin_process_run_id});
  if (!fired) return std::unexpected(std::move(fired.error()));
  return {};
}

}  // namespace

// Copies the enabled event triggers whose eventName equals the name exactly, in the order given.
std::vector<TriggerRecord> select_event_triggers(const std::vector<TriggerRecord>& triggers,
                                                 std::string_view event_name) {
  std::vector<TriggerRecord> out;
  for (const auto& trigger : triggers) {
    if (!trigger.enabled || trigger.kind != "event" || !trigger.config.is_object()) continue;
    const auto name = trigger.config.find("eventName");
    if (name != trigger.config.end() && name->is_string() && name->get_ref<const std::string&>() == event_name)
      out.push_back(trigger);
  }
  return out;
}

// All conditions must hold: {"source": "a", "state": "done"} needs both that source and that
// payload member. An empty object matches every event, and so does a filter that is not an object.
bool event_filter_matches(const nlohmann::json& filter, const events::AppEventEnvelope& envelope) {
  if (!filter.is_object()) return true;
  for (const auto& [key, expected] : filter.items())
    if (!condition_holds(key, expected, envelope)) return false;
  return true;
}

// Returns an error if any firing failed, though other triggers may have fired by then.
std::expected<void, std::string> handle_app_event_for_triggers(const TriggerService& service,
                                                               const process::RunEmit& emit,
                                                               const events::AppEventEnvelope& envelope) {
  // Returns at once, so a trigger whose eventName is the sub-process event is never selected by
  // name.
  if (envelope.name == kSubProcessEvent) return carry_out_sub_process(service, emit, envelope);
  auto all = list_trigger_rows(service.db);
  if (!all) return std::unexpected(std::move(all.error()));
  const auto candidates = select_event_triggers(*all, envelope.name);
  if (candidates.empty()) return {};

  // Three layers: the outer optional is empty until the origin has been looked up, the expected
  // carries a failed read, and the inner optional is empty when no origin trigger is known.
  std::optional<std::expected<std::optional<std::string>, std::string>> origin;
  std::optional<std::string> first_failure;
  const nlohmann::json payload = {{"event", events::app_event_envelope_to_json(envelope)}};
  for (const auto& candidate : candidates) {
    const auto filter = candidate.config.find("filter");
    if (filter != candidate.config.end() && !event_filter_matches(*filter, envelope)) continue;
    if (!allows_self_trigger(candidate) && envelope.origin_trigger_event_id) {
      // Read once per envelope, and only when a candidate needs it.
      if (!origin) origin = origin_trigger_of(service, envelope);
      // Without the origin it cannot be told whether this candidate would set itself off, so the
      // loop ends here.
      if (!*origin) return std::unexpected(origin->error());
      // If trigger A caused the event and both A and B listen for it, A is passed over and B still
      // fires.
      if (**origin && ***origin == candidate.id) continue;
    }
    auto fired = fire_trigger(service, emit, candidate,
                              FiringSource{.source_kind = "event",
                                           .source_event_name = envelope.name,
                                           .payload = payload,
                                           .origin_trigger_event_id = envelope.origin_trigger_event_id,
                                           .origin_process_run_id = envelope.origin_process_run_id});
    // A failed firing does not keep the remaining candidates from theirs; the first message is
    // kept for the caller and later ones are dropped.
    if (!fired && !first_failure) first_failure = std::move(fired.error());
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace morvane::triggers
