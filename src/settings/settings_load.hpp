#pragma once

#include <expected>
#include <optional>
#include <string>

#include "secrets/secret_ref.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_repository.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::settings {

// Where an endpoint's API key is kept in the secret store.
secrets::SecretKey endpoint_api_key_ref(const std::string& endpoint_id);

// The stored settings (the defaults before the first save) with every
// endpoint's API key from the credential store. Blocking; the first error
// text ends the load.
std::expected<SettingsSnapshot, std::string> load_settings(const SettingsRepository& repository,
                                                           secrets::SecretUse use = secrets::SecretUse::counted);

// The stored document tool settings (the defaults before the first save),
// read without the secret store. Blocking.
std::expected<DocumentToolSettingsRecord, std::string> load_document_tool_settings(const db::DbHandle& db);

// What `load_settings` makes of a snapshot already read in the caller's own
// transaction (none: nothing saved yet). Blocking.
std::expected<SettingsSnapshot, std::string> complete_loaded_settings(
    const SettingsRepository& repository, std::optional<SettingsSnapshot> stored,
    secrets::SecretUse use = secrets::SecretUse::counted);

}  // namespace morvane::settings
