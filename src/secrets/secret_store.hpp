#pragma once

#include <utility>  // before Boost.Asio, whose awaitable header needs std::exchange
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "secrets/secret_ref.hpp"

namespace morvane::platform {
class CredentialStore;
}
namespace morvane::async {
class Runtime;
}

namespace morvane::secrets {

inline constexpr const char* kSecretAccessFailed = "Failed to access the OS credential store: {}";
inline constexpr const char* kSecretReadFailed = "Failed to read secret '{}': {}";
inline constexpr const char* kSecretStoreFailed = "Failed to store secret '{}': {}";
inline constexpr const char* kSecretDeleteFailed = "Failed to delete secret '{}': {}";

// Keeps every secret value out of the database: the row in `secret_refs`
// names the secret, the credential store holds the value under the row's id.
// Copies share the database handle and the credential store.
class SecretStore {
 public:
  SecretStore(db::DbHandle db, std::shared_ptr<platform::CredentialStore> credentials);

  const db::DbHandle& db() const noexcept { return db_; }
  platform::CredentialStore& credentials() const noexcept { return *credentials_; }
  const std::shared_ptr<platform::CredentialStore>& credentials_handle() const noexcept { return credentials_; }

 private:
  db::DbHandle db_;
  std::shared_ptr<platform::CredentialStore> credentials_;
};

// Whether a lookup is a use of the secret, stamped in `last_used_at`, or a
// check before one (a request that may still be refused writes nothing).
enum class SecretUse { counted, uncounted };

// Blocking operations; they run on the blocking pool or a plain thread. A
// blank value (empty or only Unicode white space) reads as absent.
std::expected<std::optional<std::string>, std::string> secret_lookup(const SecretStore& store, const SecretKey& key,
                                                                     SecretUse use = SecretUse::counted);
std::expected<std::string, std::string> secret_upsert(const SecretStore& store, const SecretKey& key,
                                                      std::string_view value);
// The refusal secret_upsert gives a value the credential store cannot keep,
// checked before anything is written, so that a caller can check before its
// own writes too.
std::expected<void, std::string> check_secret_value(const SecretKey& key, std::string_view value);
std::expected<void, std::string> secret_delete(const SecretStore& store, const SecretKey& key);
std::expected<std::vector<SecretRef>, std::string> secret_list_for_owner(const SecretStore& store,
                                                                         const std::string& owner_type,
                                                                         const std::string& owner_id);
std::expected<void, std::string> secret_delete_owner(const SecretStore& store, const std::string& owner_type,
                                                     const std::string& owner_id);

// The awaitable read for asynchronous tasks: storage steps through the
// awaitable facade, the credential read on the runtime's blocking pool.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> secret_lookup_async(
    SecretStore store, async::Runtime& runtime, SecretKey key);

// Single entries. The read gives nothing for a missing or blank entry; the
// label names the secret in messages. A missing entry counts as deleted.
std::expected<std::optional<std::string>, std::string> credential_store_read(platform::CredentialStore& credentials,
                                                                             const std::string& reference_id,
                                                                             const std::string& label);
std::expected<void, std::string> credential_store_delete(platform::CredentialStore& credentials,
                                                         const std::string& reference_id);

}  // namespace morvane::secrets
