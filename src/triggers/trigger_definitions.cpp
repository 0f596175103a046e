/*
 * Carries out the trigger operations of the service: saving, listing, enabling, deleting and test
 * firing. For remote triggers the row and the credentials live apart: the token and key are taken
 * out of the configuration before it is stored, kept in the secret store under the trigger's id,
 * and put back into the record handed to the caller. The save, the list and the enable switch end
 * in one shared step that does this joining. Changes are announced on the event bus only after
 * they are stored, so a listener that reads the row finds the new state.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "triggers/fire_times.hpp"
#include "triggers/trigger_rows.hpp"
#include "triggers/trigger_service.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace morvane::triggers {
namespace {

inline constexpr const char* kRemoteKind = "remote";
inline constexpr const char* kOwnerType = "remote_trigger";
inline constexpr const char* kTokenLabel = "api_token";
inline constexpr const char* kKeyLabel = "trigger_key";
inline constexpr std::size_t kMinimumSecretBytes = 32;

// Lookups must build the same key as the save did, so a change to any of these constants leaves
// stored credentials unfound. Both secrets of a trigger share owner type and id and differ only in
// the label, which lets one delete by owner remove the pair.
secrets::SecretKey secret_key(const std::string& trigger_id, const char* label) {
  return secrets::SecretKey{
      .owner_type = kOwnerType, .owner_id = trigger_id, .kind = "credential", .provider = std::nullopt, .label = label};
}

// The member trimmed, or none when it is absent, not a text or blank.
std::optional<std::string> trimmed_text(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return std::nullopt;
  auto found = config.find(key);
  if (found == config.end() || !found->is_string()) return std::nullopt;
  // The view points into the string held by the configuration, so the text is copied out below;
  // callers go on to erase that member.
  const std::string_view trimmed = trim_unicode_whitespace(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An absent value is skipped, not deleted, so a row that still holds only one of the two inline
// leaves the other stored secret as it is.
std::expected<void, std::string> store_secrets(const TriggerService& service, const std::string& id,
                                               const std::optional<std::string>& token,
                                               const std::optional<std::string>& key) {
  if (token)
    if (auto stored = secrets::secret_upsert(service.secrets, secret_key(id, kTokenLabel), *token); !stored)
      return std::unexpected(std::move(stored.error()));
  if (key)
    if (auto stored = secrets::secret_upsert(service.secrets, secret_key(id, kKeyLabel), *key); !stored)
      return std::unexpected(std::move(stored.error()));
  return {};
}

// Chooses what a missing credential means: an error for a single trigger, or a record returned
// without it, so that one incomplete trigger does not fail a whole listing.
enum class WhenMissing { Fail, ListAsStored };

std::expected<TriggerRecord, std::string> with_credentials(const TriggerService& service, TriggerRecord record,
                                                           WhenMissing missing) {
  if (record.kind != kRemoteKind) return record;
  // Rows written while the credentials still lived in the configuration
  // move them to the store on their first read.
  const auto inline_token = trimmed_text(record.config, "apiToken");
  const auto inline_key = trimmed_text(record.config, "key");
  if (inline_token || inline_key) {
    // The secrets are stored before the row is stripped. If either step fails, the row still has
    // its inline values and the next read tries again.
    if (auto stored = store_secrets(service, record.id, inline_token, inline_key); !stored)
      return std::unexpected(std::move(stored.error()));
    nlohmann::json config = record.config;
    remove_remote_trigger_secret_fields(config);
    // The old next_fire_at is passed on, because moving credentials must not shift the schedule.
    auto saved = save_trigger_row(
        service.db,
        TriggerSaveInput{
            .id = record.id, .name = record.name, .kind = record.kind, .config = config, .enabled = record.enabled},
        record.next_fire_at);
    if (!saved) return std::unexpected(std::move(saved.error()));
    record = std::move(*saved);
  }
  // A failed lookup is an error in both modes; only a secret that is not there is treated
  // differently below.
  auto token = secrets::secret_lookup(service.secrets, secret_key(record.id, kTokenLabel));
  if (!token) return std::unexpected(std::move(token.error()));
  auto key = secrets::secret_lookup(service.secrets, secret_key(record.id, kKeyLabel));
  if (!key) return std::unexpected(std::move(key.error()));
  if (missing == WhenMissing::Fail) {
    if (!*token) return std::unexpected(fmt::format(kRemoteTokenMissing, record.id));
    if (!*key) return std::unexpected(fmt::format(kRemoteKeyMissing, record.id));
  }
  // The credentials are put back in memory only. A caller that writes this record to its row must
  // first remove them again with remove_remote_trigger_secret_fields.
  if (record.config.is_object()) {
    if (*token) record.config["apiToken"] = **token;
    if (*key) record.config["key"] = **key;
  }
  return record;
}

}  // namespace

// Can be applied twice with the same result. A configuration that is not an object is left
// unchanged and gets no marker either.
void remove_remote_trigger_secret_fields(nlohmann::json& config) {
  if (!config.is_object()) return;
  config.erase("apiToken");
  config.erase("key");
  config["credentialsStored"] = true;
}

std::expected<TriggerRecord, std::string> store_remote_trigger_credentials(const TriggerService& service,
                                                                           TriggerRecord record) {
  return with_credentials(service, std::move(record), WhenMissing::Fail);
}

std::expected<TriggerRecord, std::string> save_trigger_definition(const TriggerService& service,
                                                                  TriggerSaveInput input) {
  // The id is settled here and not left to the row save, because the secrets are stored under it
  // before the row exists.
  const std::string id = input.id ? *input.id : new_prefixed_id("trig");
  input.id = id;
  const bool remote = input.kind == kRemoteKind;
  // Everything is checked before the first write, so that a refused save
  // leaves the row and the keyring as they were.
  std::optional<std::string> token;
  std::optional<std::string> key;
  if (remote) {
    // Both credentials are needed on each save of a remote trigger, updates included: a
    // configuration that has only the credentialsStored marker is refused here.
    token = trimmed_text(input.config, "apiToken");
    if (!token) return std::unexpected(std::string(kRemoteTokenRequired));
    key = trimmed_text(input.config, "key");
    if (!key) return std::unexpected(std::string(kRemoteKeyRequired));
    // Counted in bytes after trimming: 32 pass, while 31 followed by a space are refused. A
    // character outside ASCII counts as more than one byte in UTF-8.
    if (token->size() < kMinimumSecretBytes || key->size() < kMinimumSecretBytes)
      return std::unexpected(std::string(kRemoteSecretsTooShort));
    if (trim_unicode_whitespace(input.name).empty()) return std::unexpected(std::string(kTriggerNameEmpty));
    remove_remote_trigger_secret_fields(input.config);
  }
  auto next_fire_at = compute_next_fire_at(input.kind, input.config, std::chrono::system_clock::now());
  if (!next_fire_at) return std::unexpected(std::move(next_fire_at.error()));
  // Stored ahead of the row, so that a remote row is not written when its credentials could not be
  // kept.
  if (remote) {
    if (auto stored = store_secrets(service, id, token, key); !stored) return std::unexpected(std::move(stored.error()));
  }
  auto saved = save_trigger_row(service.db, input, *next_fire_at);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // A trigger that is no longer remote loses its credentials.
  if (!remote)
    if (auto removed = secrets::secret_delete_owner(service.secrets, kOwnerType, id); !removed)
      return std::unexpected(std::move(removed.error()));
  service.events.publish_app_event(kSchedulerWake, id);
  // Reads the secrets back from the store, so for a remote trigger success also shows that both
  // can be found. Other kinds pass through unchanged.
  return store_remote_trigger_credentials(service, std::move(*saved));
}

std::expected<TriggerRecord, std::string> with_stored_remote_trigger_credentials(const TriggerService& service,
                                                                                TriggerRecord record) {
  return with_credentials(service, std::move(record), WhenMissing::ListAsStored);
}

std::expected<std::vector<TriggerRecord>, std::string> list_triggers_op(const TriggerService& service) {
  auto rows = list_trigger_rows(service.db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TriggerRecord> out;
  out.reserve(rows->size());
  // One record that fails ends the listing with its error; no partial list is returned. Listing
  // can also write, since a row with inline credentials is moved to the store on the way.
  for (auto& row : *rows) {
    auto record = with_stored_remote_trigger_credentials(service, std::move(row));
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

std::expected<TriggerRecord, std::string> set_trigger_enabled_op(const TriggerService& service,
                                                                 const SetTriggerEnabledInput& input) {
  auto changed = set_trigger_row_enabled(service.db, input.id, input.enabled);
  if (!changed) return std::unexpected(std::move(changed.error()));
  service.events.publish_app_event(kSchedulerWake, input.id);
  // The switch is already stored and announced at this point, so an error from here concerns the
  // credentials and not the change itself.
  return store_remote_trigger_credentials(service, std::move(*changed));
}

std::expected<void, std::string> delete_trigger_op(const TriggerService& service, const std::string& id) {
  // The row goes first, so a failed delete keeps the credentials of a trigger that still exists.
  // The kind is not known here, so the owner's secrets are removed for any trigger. The dispatcher
  // is woken as well as the scheduler.
  if (auto deleted = delete_trigger_row(service.db, id); !deleted) return deleted;
  if (auto removed = secrets::secret_delete_owner(service.secrets, kOwnerType, id); !removed) return removed;
  service.events.publish_app_event(kSchedulerWake, id);
  service.events.publish_app_event(kDispatchWake, id);
  return {};
}

std::expected<std::vector<TriggerEventRecord>, std::string> test_fire_trigger(const TriggerService& service,
                                                                              const process::RunEmit& emit,
                                                                              const TestTriggerInput& input) {
  auto trigger = load_trigger_row(service.db, input.trigger_id);
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  // Without a payload the firing carries {"test": true}. Both origins stay empty because no
  // earlier event or run caused it. The enabled flag is not consulted in this function.
  return fire_trigger(service, emit, *trigger,
                      FiringSource{.source_kind = "test",
                                   .source_event_name = "trigger.test",
                                   .payload = input.payload.value_or(nlohmann::json{{"test", true}}),
                                   .origin_trigger_event_id = std::nullopt,
                                   .origin_process_run_id = std::nullopt});
}

}  // namespace morvane::triggers
