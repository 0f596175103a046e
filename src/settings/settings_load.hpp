#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_ref.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_repository.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::settings {

// Where an endpoint's API key is kept in the secret store.
secrets::SecretKey endpoint_api_key_ref(const std::string& endpoint_id);

// The stored settings (the defaults before the first save) with every
// endpoint's API key from the credential store. Blocking; the first error
// text ends the load. The settings and the keys' references are one read; a
// counted load stamps every key it read in one deferred write.
std::expected<SettingsSnapshot, std::string> load_settings(const SettingsRepository& repository,
                                                           secrets::SecretUse use = secrets::SecretUse::counted);

// A load whose stamp the caller writes with a write of its own
// (`stamp_key_use`), once the keys are put to use.
struct UnstampedSettings {
  SettingsSnapshot snapshot;
  std::vector<std::string> key_refs;  // the references of the keys read
};
std::expected<UnstampedSettings, std::string> load_settings_unstamped(const SettingsRepository& repository);

// The stamp of a counted load: `last_used_at` of each reference.
std::expected<void, std::string> stamp_key_use(db::Transaction& tx, const std::vector<std::string>& key_refs,
                                               std::string_view now);

// The stored document tool settings (the defaults before the first save),
// read without the secret store. Blocking.
std::expected<DocumentToolSettingsRecord, std::string> load_document_tool_settings(const db::DbHandle& db);

// What `load_settings` makes of a snapshot already read in the caller's own
// transaction (none: nothing saved yet). Blocking.
std::expected<SettingsSnapshot, std::string> complete_loaded_settings(
    const SettingsRepository& repository, std::optional<SettingsSnapshot> stored,
    secrets::SecretUse use = secrets::SecretUse::counted);

}  // namespace morvane::settings
