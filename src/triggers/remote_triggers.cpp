/*
 * Matches a remote delivery to enabled remote triggers and fires those whose process text and key
 * digest agree. accept_remote_trigger_delivery first looks for events of the same delivery id and
 * returns them if there are some. Otherwise it selects triggers in list order, loading stored
 * credentials for each candidate, and then passes the selected ones to fire_trigger with a shared
 * source.
 */
#include "triggers/remote_triggers.hpp"

#include <utility>

#include "triggers/trigger_events.hpp"
#include "triggers/trigger_rows.hpp"
#include "utils/sha256.hpp"

namespace morvane::triggers {
namespace {

bool is_text(const nlohmann::json& config, const char* member, std::string_view expected) {
  if (!config.is_object()) return false;
  auto found = config.find(member);
  return found != config.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// The first two tests of a match, which need no credentials.
bool names_this_trigger(const TriggerRecord& trigger, const RemoteTriggerInput& input) {
  return trigger.enabled && trigger.kind == kRemoteSourceKind && is_text(trigger.config, "process", input.process);
}

}  // namespace

std::string remote_trigger_key_digest(std::string_view key) { return sha256_hex(key); }

nlohmann::json remote_trigger_payload(const RemoteTriggerInput& input) {
  return nlohmann::json{{"process", input.process}, {"payload", input.payload.value_or(nlohmann::json())}};
}

bool remote_trigger_matches(const TriggerRecord& trigger, const RemoteTriggerInput& input) {
  // Also ensures that the config is an object before "key" is looked up in it.
  if (!names_this_trigger(trigger, input)) return false;
  auto key = trigger.config.find("key");
  // A trigger without a text key cannot match, whatever digest the delivery carries.
  if (key == trigger.config.end() || !key->is_string()) return false;
  // Only the digest travels; the key itself never matches.
  return equal_in_constant_time(remote_trigger_key_digest(key->get_ref<const std::string&>()), input.key);
}

std::expected<std::vector<TriggerEventRecord>, std::string> accept_remote_trigger_delivery(
    const TriggerService& service, const process::RunEmit& emit, const RemoteTriggerInput& input) {
  // Without a delivery id there is nothing to recognise a repeat by, so each such delivery fires
  // anew.
  if (input.delivery_id) {
    if (input.delivery_id->size() > kMaxRemoteDeliveryIdBytes) return std::unexpected(std::string(kRemoteDeliveryIdTooLong));
    auto seen = list_remote_delivery_events(service.db, *input.delivery_id);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (!seen->empty()) return std::move(*seen);
  }
  auto rows = list_trigger_rows(service.db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The keyring is read only for the triggers the delivery names.
  std::vector<TriggerRecord> selected;
  for (auto& row : *rows) {
    if (!names_this_trigger(row, input)) continue;
    auto trigger = with_stored_remote_trigger_credentials(service, std::move(row));
    if (!trigger) return std::unexpected(std::move(trigger.error()));
    if (remote_trigger_matches(*trigger, input)) selected.push_back(std::move(*trigger));
  }
  if (selected.empty()) return std::unexpected(std::string(kNoRemoteTriggerMatched));

  // One source serves all selected triggers, so their firings carry the same payload and delivery
  // id.
  const FiringSource source{.source_kind = kRemoteSourceKind,
                            .source_event_name = kRemoteSourceEventName,
                            .payload = remote_trigger_payload(input),
                            .origin_trigger_event_id = input.delivery_id,
                            .origin_process_run_id = std::nullopt};
  std::vector<TriggerEventRecord> events;
  for (const auto& trigger : selected) {
    auto fired = fire_trigger(service, emit, trigger, source);
    if (!fired) return std::unexpected(std::move(fired.error()));
    // One firing can give several events; they are appended in the order of the triggers.
    for (auto& event : *fired) events.push_back(std::move(event));
  }
  return events;
}

}  // namespace morvane::triggers
