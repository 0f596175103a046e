#pragma once

#include <expected>
#include <string>

#include "services/secrets/secret_ref.hpp"
#include "services/settings/settings_repository.hpp"
#include "services/settings/settings_snapshot.hpp"

namespace morvane::settings {

// Where an endpoint's API key is kept in the secret store.
secrets::SecretKey endpoint_api_key_ref(const std::string& endpoint_id);

// The stored settings (the defaults before the first save) with every
// endpoint's API key from the credential store. Blocking; the first error
// text ends the load.
std::expected<SettingsSnapshot, std::string> load_settings(const SettingsRepository& repository);

}  // namespace morvane::settings
