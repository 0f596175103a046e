#include "settings/settings_load.hpp"

#include "db/db_facade.hpp"
#include "settings/detail/settings_storage.hpp"

namespace morvane::settings {

secrets::SecretKey endpoint_api_key_ref(const std::string& endpoint_id) {
  return secrets::SecretKey{kEndpointSecretOwnerType, endpoint_id, "api_key", std::nullopt, "default"};
}

std::expected<SettingsSnapshot, std::string> load_settings(const SettingsRepository& repository,
                                                           secrets::SecretUse use) {
  auto stored = db::db_read(repository.db, kOpSettingsLoad, kSettingsCorrelationId,
                            [](db::Transaction& tx) { return read_settings_snapshot(tx); });
  if (!stored) return std::unexpected(stored.error());
  return complete_loaded_settings(repository, std::move(*stored), use);
}

std::expected<DocumentToolSettingsRecord, std::string> load_document_tool_settings(const db::DbHandle& db) {
  auto stored = db::db_read(db, kOpSettingsLoad, kSettingsCorrelationId,
                            [](db::Transaction& tx) { return read_settings_snapshot(tx); });
  if (!stored) return std::unexpected(stored.error());
  return *stored ? std::move((*stored)->document_tools) : default_document_tool_settings();
}

std::expected<SettingsSnapshot, std::string> complete_loaded_settings(const SettingsRepository& repository,
                                                                      std::optional<SettingsSnapshot> stored,
                                                                      secrets::SecretUse use) {
  SettingsSnapshot snapshot = stored ? std::move(*stored) : default_settings_snapshot();
  for (ModelEndpointRecord& endpoint : snapshot.model_endpoints) {
    auto key = secrets::secret_lookup(repository.secrets, endpoint_api_key_ref(endpoint.id), use);
    if (!key) return std::unexpected(key.error());
    endpoint.api_key = std::move(*key);
    endpoint.api_key_configured = endpoint.api_key.has_value();
  }
  return snapshot;
}

}  // namespace morvane::settings
