/*
 * Loads the stored settings and then fills in each endpoint's API key from the secret store. The
 * key lookups start once the database read has completed, and a single failed lookup fails the
 * whole load.
 */
#include "settings/detail/settings_load_async.hpp"

#include "db/db_facade.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_load.hpp"
#include "settings/detail/settings_storage.hpp"

namespace morvane::settings {

boost::asio::awaitable<std::expected<SettingsSnapshot, std::string>> load_settings_async(
    SettingsRepository repository, async::Runtime& runtime) {
  auto read = [](db::Transaction& tx) { return read_settings_snapshot(tx); };
  auto stored = co_await db::db_read_async(repository.db, kOpSettingsLoad, kSettingsCorrelationId, std::move(read));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // An empty result means the "app" row does not exist yet, so the defaults stand in.
  SettingsSnapshot snapshot = *stored ? std::move(**stored) : default_settings_snapshot();
  for (ModelEndpointRecord& endpoint : snapshot.model_endpoints) {
    auto key = co_await secrets::secret_lookup_async(repository.secrets, runtime, endpoint_api_key_ref(endpoint.id));
    if (!key) co_return std::unexpected(std::move(key.error()));
    // An absent key is not an error.
    endpoint.api_key = std::move(*key);
    endpoint.api_key_configured = endpoint.api_key.has_value();
  }
  co_return snapshot;
}

}  // namespace morvane::settings
