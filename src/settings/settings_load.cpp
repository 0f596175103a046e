/*
 * Loads the stored settings and fills in the endpoints' API keys. The snapshot and the key
 * references come from the database, the keys from the credential store once that read has ended,
 * and a counted load then records the use of the keys it found. load_settings and
 * complete_loaded_settings share the last two steps and differ in who read the snapshot. The first
 * error ends the load.
 */
#include "settings/settings_load.hpp"

#include "db/db_facade.hpp"
#include "platform/credential_store.hpp"
#include "secrets/secret_ref_storage.hpp"
#include "settings/detail/settings_storage.hpp"
#include "utils/time.hpp"

namespace morvane::settings {
namespace {

// The stored settings and, per endpoint in order, its key's reference.
struct StoredSettings {
  SettingsSnapshot snapshot;
  // Runs parallel to snapshot.model_endpoints: with_keys indexes both with the same number, so the
  // two must keep the same length and order.
  std::vector<std::optional<std::string>> key_refs;
};

std::expected<std::vector<std::optional<std::string>>, std::string> read_key_refs(db::Transaction& tx,
                                                                                  const SettingsSnapshot& snapshot) {
  std::vector<std::optional<std::string>> refs;
  refs.reserve(snapshot.model_endpoints.size());
  for (const ModelEndpointRecord& endpoint : snapshot.model_endpoints) {
    auto id = secrets::find_secret_ref_id(tx, endpoint_api_key_ref(endpoint.id));
    if (!id) return std::unexpected(std::move(id.error()));
    // An endpoint without a reference still gets an entry, an empty one, or the later references
    // would shift to the wrong endpoints.
    refs.push_back(std::move(*id));
  }
  return refs;
}

void wipe_keys(SettingsSnapshot& snapshot) {
  for (ModelEndpointRecord& endpoint : snapshot.model_endpoints)
    if (endpoint.api_key) platform::wipe_secret(*endpoint.api_key);
}

// The keys from the credential store; the ids of those found.
std::expected<UnstampedSettings, std::string> with_keys(const SettingsRepository& repository, StoredSettings stored) {
  UnstampedSettings loaded{.snapshot = std::move(stored.snapshot), .key_refs = {}};
  for (std::size_t index = 0; index < loaded.snapshot.model_endpoints.size(); ++index) {
    ModelEndpointRecord& endpoint = loaded.snapshot.model_endpoints[index];
    std::optional<std::string> key;
    // With references {r1, none, r3} and r3 absent from the credential store, the first endpoint
    // gets its key, the other two get none, and loaded.key_refs ends as {r1}.
    if (const auto& ref = stored.key_refs[index]) {
      auto value = secrets::credential_store_read(repository.secrets.credentials(), *ref,
                                                  endpoint_api_key_ref(endpoint.id).label);
      if (!value) {
        // Keys of earlier endpoints are already in the snapshot, so they are wiped before it is
        // dropped.
        wipe_keys(loaded.snapshot);
        return std::unexpected(std::move(value.error()));
      }
      key = std::move(*value);
      if (key) loaded.key_refs.push_back(*ref);
    }
    // Written for endpoints without a key too, so whatever the snapshot held before is replaced
    // and the flag agrees with the key.
    endpoint.api_key = std::move(key);
    endpoint.api_key_configured = endpoint.api_key.has_value();
  }
  return loaded;
}

// A read whose stamp cannot be written fails as a whole. The stamp guards no
// outside effect, so it waits for the next synced commit.
std::expected<SettingsSnapshot, std::string> stamped(const SettingsRepository& repository, UnstampedSettings loaded) {
  // No key was found, so there is no use to record and no write is queued.
  if (loaded.key_refs.empty()) return std::move(loaded.snapshot);
  auto now = utc_timestamp_now();
  // A failed clock read and a failed write end in the same variable, so that the wipe below covers
  // both.
  std::expected<void, std::string> written = now ? std::expected<void, std::string>()
                                                 : std::unexpected(std::move(now.error()));
  if (written)
    written = db::db_write_deferred(repository.db, secrets::kOpSecretTouch, kSettingsCorrelationId,
                                    [refs = std::move(loaded.key_refs), now = std::move(*now)](db::Transaction& tx) {
                                      return stamp_key_use(tx, refs, now);
                                    });
  if (!written) {
    wipe_keys(loaded.snapshot);
    return std::unexpected(std::move(written.error()));
  }
  return std::move(loaded.snapshot);
}

}  // namespace

secrets::SecretKey endpoint_api_key_ref(const std::string& endpoint_id) {
  return secrets::SecretKey{kEndpointSecretOwnerType, endpoint_id, "api_key", std::nullopt, "default"};
}

std::expected<UnstampedSettings, std::string> load_settings_unstamped(const SettingsRepository& repository) {
  auto stored = db::db_read(repository.db, kOpSettingsLoad, kSettingsCorrelationId,
                            [](db::Transaction& tx) -> std::expected<StoredSettings, std::string> {
                              auto read = read_settings_snapshot(tx);
                              if (!read) return std::unexpected(std::move(read.error()));
                              // Nothing saved yet means the defaults, whose endpoints go through
                              // the same reference lookup.
                              StoredSettings stored{*read ? std::move(**read) : default_settings_snapshot(), {}};
                              // Looked up in the same transaction as the snapshot, so the
                              // references belong to the endpoints just read.
                              auto refs = read_key_refs(tx, stored.snapshot);
                              if (!refs) return std::unexpected(std::move(refs.error()));
                              stored.key_refs = std::move(*refs);
                              return stored;
                            });
  if (!stored) return std::unexpected(stored.error());
  return with_keys(repository, std::move(*stored));
}

std::expected<SettingsSnapshot, std::string> load_settings(const SettingsRepository& repository,
                                                           secrets::SecretUse use) {
  auto loaded = load_settings_unstamped(repository);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The keys are still in the snapshot; just the stamp is left out.
  if (use == secrets::SecretUse::uncounted) return std::move(loaded->snapshot);
  return stamped(repository, std::move(*loaded));
}

std::expected<void, std::string> stamp_key_use(db::Transaction& tx, const std::vector<std::string>& key_refs,
                                               std::string_view now) {
  const std::string time(now);
  // The first failure ends the loop and is returned; the references after it are not touched.
  for (const std::string& id : key_refs)
    if (auto touched = secrets::touch_secret_ref(tx, time, id); !touched) return touched;
  return {};
}

std::expected<DocumentToolSettingsRecord, std::string> load_document_tool_settings(const db::DbHandle& db) {
  auto stored = db::db_read(db, kOpSettingsLoad, kSettingsCorrelationId,
                            [](db::Transaction& tx) { return read_settings_snapshot(tx); });
  if (!stored) return std::unexpected(stored.error());
  // A missing record is not an error: the defaults are returned, as in a full load.
  return *stored ? std::move((*stored)->document_tools) : default_document_tool_settings();
}

std::expected<SettingsSnapshot, std::string> complete_loaded_settings(const SettingsRepository& repository,
                                                                      std::optional<SettingsSnapshot> stored,
                                                                      secrets::SecretUse use) {
  StoredSettings read{stored ? std::move(*stored) : default_settings_snapshot(), {}};
  // The snapshot came from the caller's transaction, so the references need a read of their own,
  // made before with_keys takes over the snapshot.
  auto refs = db::db_read(repository.db, secrets::kOpSecretLookup, kSettingsCorrelationId,
                          [&snapshot = read.snapshot](db::Transaction& tx) { return read_key_refs(tx, snapshot); });
  if (!refs) return std::unexpected(std::move(refs.error()));
  read.key_refs = std::move(*refs);
  auto loaded = with_keys(repository, std::move(read));
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (use == secrets::SecretUse::uncounted) return std::move(loaded->snapshot);
  return stamped(repository, std::move(*loaded));
}

}  // namespace morvane::settings
