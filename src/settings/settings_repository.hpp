#pragma once

#include "db/db_handle.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::settings {

// The storage handles of the settings: the database for the settings
// operations and the secret store for the endpoints' API keys. Cheap to copy.
struct SettingsRepository {
  db::DbHandle db;
  secrets::SecretStore secrets;
};

}  // namespace morvane::settings
