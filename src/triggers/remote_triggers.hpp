#pragma once

// Deliveries of remote triggers: an outside system names a trigger by its
// "process" text and the SHA-256 digest of its trigger key; every enabled
// remote trigger that matches fires, at most once per delivery id. Blocks
// on storage, the keyring and the launch: call it from the blocking pool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_runner.hpp"
#include "triggers/trigger_records.hpp"
#include "triggers/trigger_service.hpp"
#include "utils/json/record.hpp"

namespace morvane::triggers {

inline constexpr const char* kRemoteDeliveryIdTooLong = "Remote trigger delivery ID is too long.";
inline constexpr const char* kNoRemoteTriggerMatched = "No enabled remote trigger matched the supplied process/key.";
inline constexpr std::size_t kMaxRemoteDeliveryIdBytes = 128;
inline constexpr const char* kRemoteSourceKind = "remote";
inline constexpr const char* kRemoteSourceEventName = "remote.trigger";

struct RemoteTriggerInput {
  std::string process;
  // The lower-case hexadecimal SHA-256 digest of the trigger key.
  std::string key;
  // Repeats of one id answer with the first delivery's events.
  std::optional<std::string> delivery_id;
  // Null counts as absent.
  std::optional<nlohmann::json> payload;
};

// Positionally: process, key, deliveryId, payload.
inline auto json_record(json::Of<RemoteTriggerInput>) {
  using R = RemoteTriggerInput;
  return json::record<R>("RemoteTriggerInput", json::field(&R::process, "process"), json::field(&R::key, "key"),
                         json::field(&R::delivery_id, "deliveryId").or_default(),
                         json::field(&R::payload, "payload").or_default());
}

// 64 lower-case hexadecimal digits.
std::string remote_trigger_key_digest(std::string_view key);
// {"process": the delivery's process, "payload": its payload or null}.
nlohmann::json remote_trigger_payload(const RemoteTriggerInput& input);
// `trigger` with its credentials put back.
bool remote_trigger_matches(const TriggerRecord& trigger, const RemoteTriggerInput& input);

// The events of the delivery, trigger by trigger in list order; a delivery
// id seen before answers with the events it made then and fires nothing.
std::expected<std::vector<TriggerEventRecord>, std::string> accept_remote_trigger_delivery(
    const TriggerService& service, const process::RunEmit& emit, const RemoteTriggerInput& input);

}  // namespace morvane::triggers
