// g++ 12 misreads the frame deallocation of Asio coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "secrets/secret_store.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "platform/credential_store.hpp"
#include "secrets/secret_ref_storage.hpp"
#include "utils/async/runtime.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::secrets {
namespace {

using platform::CredentialErrorKind;

// fmt::runtime moves the check of the template to run time, so a placeholder that does not fit the
// argument throws here and does not fail the build.
std::string access_failed(const std::string& text) { return fmt::format(fmt::runtime(kSecretAccessFailed), text); }

bool is_blank(std::string_view value) { return trim_unicode_whitespace(value).empty(); }

// Copies the key into the closure, so the database step does not depend on how long the caller's
// key lives.
auto find_closure(const SecretKey& key) {
  return [key](db::Transaction& tx) { return find_secret_ref_id(tx, key); };
}

auto touch_closure(std::string time, std::string id) {
  return [time = std::move(time), id = std::move(id)](db::Transaction& tx) { return touch_secret_ref(tx, time, id); };
}

// Built outside the coroutine: g++ 12 mishandles lambda captures made inside
// a coroutine body.
auto read_job(std::shared_ptr<platform::CredentialStore> credentials, std::string id, std::string label) {
  return [credentials = std::move(credentials), id = std::move(id), label = std::move(label)] {
    return credential_store_read(*credentials, id, label);
  };
}

}  // namespace

SecretStore::SecretStore(db::DbHandle db, std::shared_ptr<platform::CredentialStore> credentials)
    : db_(std::move(db)), credentials_(std::move(credentials)) {}

// Sorts the outcomes into three: a value, nothing, or an error text. A missing entry counts as
// nothing, so a reference whose entry is gone reads like a secret that was never set.
std::expected<std::optional<std::string>, std::string> credential_store_read(platform::CredentialStore& credentials,
                                                                             const std::string& reference_id,
                                                                             const std::string& label) {
  auto value = credentials.read(reference_id);
  if (!value) {
    if (value.error().kind == CredentialErrorKind::no_entry) return std::nullopt;
    if (value.error().kind == CredentialErrorKind::invalid_entry) return std::unexpected(access_failed(value.error().text));
    return std::unexpected(fmt::format(fmt::runtime(kSecretReadFailed), label, value.error().text));
  }
  // A value of nothing but whitespace counts as not set, so callers need no blank test of their
  // own. It is wiped before it is dropped, like any value that is not handed out.
  if (is_blank(*value)) {
    platform::wipe_secret(*value);
    return std::nullopt;
  }
  return std::optional<std::string>(std::move(*value));
}

// A missing entry counts as removed. This lets a delete that stopped halfway be repeated, since
// entries already gone do not block the second run.
std::expected<void, std::string> credential_store_delete(platform::CredentialStore& credentials,
                                                         const std::string& reference_id) {
  auto removed = credentials.remove(reference_id);
  if (removed || removed.error().kind == CredentialErrorKind::no_entry) return {};
  if (removed.error().kind == CredentialErrorKind::invalid_entry) return std::unexpected(access_failed(removed.error().text));
  return std::unexpected(fmt::format(fmt::runtime(kSecretDeleteFailed), reference_id, removed.error().text));
}

// Goes from key to reference id in the database, from id to value in the credential store, and
// back to the database to stamp the use. Nullopt means no reference, no entry or a blank value;
// none of these is stamped.
std::expected<std::optional<std::string>, std::string> secret_lookup(const SecretStore& store, const SecretKey& key,
                                                                     SecretUse use) {
  auto found = db::db_read(store.db(), kOpSecretLookup, key.owner_id, find_closure(key));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  const std::string& id = **found;

  auto value = credential_store_read(store.credentials(), id, key.label);
  // Errors, missing values and uncounted reads all end here, so past this line `value` surely
  // holds a secret and each failing path below has to wipe it.
  if (!value || !*value || use == SecretUse::uncounted) return value;

  // A read whose stamp cannot be written fails as a whole.
  auto now = utc_timestamp_now();
  if (!now) {
    platform::wipe_secret(**value);
    return std::unexpected(std::move(now.error()));
  }
  // The stamp guards no outside effect: every model request reads the key,
  // and a flush of its own per read would cost each turn a sync.
  auto touched = db::db_write_deferred(store.db(), kOpSecretTouch, key.owner_id, touch_closure(std::move(*now), id));
  if (!touched) {
    platform::wipe_secret(**value);
    return std::unexpected(std::move(touched.error()));
  }
  return value;
}

// Takes the store and the key by value, so the coroutine frame keeps them across each suspension.
// The runtime is only referenced and must outlive the coroutine. There is no SecretUse here: each
// read that finds a value is stamped.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> secret_lookup_async(
    SecretStore store, async::Runtime& runtime, SecretKey key) {
  auto found = co_await db::db_read_async(store.db(), kOpSecretLookup, key.owner_id, find_closure(key));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::nullopt;
  const std::string id = **found;

  // The credential read may block, so it runs as a blocking job and not on the coroutine's thread.
  // The result has two layers: the outer error means the job failed, the inner one is the answer
  // of credential_store_read.
  auto read = co_await runtime.run_blocking(read_job(store.credentials_handle(), id, key.label));
  if (!read) co_return std::unexpected(fmt::format("Secret read task failed: {}", read.error().text()));
  auto value = std::move(*read);
  if (!value || !*value) co_return value;

  auto now = utc_timestamp_now();
  if (!now) {
    platform::wipe_secret(**value);
    co_return std::unexpected(std::move(now.error()));
  }
  auto touched = co_await db::db_write_async(store.db(), kOpSecretTouch, key.owner_id, touch_closure(std::move(*now), id));
  if (!touched) {
    platform::wipe_secret(**value);
    co_return std::unexpected(std::move(touched.error()));
  }
  co_return value;
}

// Puts the credential store's own limits into the message used for a failed store, with the label
// in it. It touches neither the store nor the database, so a value can be tested before anything
// is saved.
std::expected<void, std::string> check_secret_value(const SecretKey& key, std::string_view value) {
  if (auto fits = platform::check_credential_value(value); !fits)
    return std::unexpected(fmt::format(fmt::runtime(kSecretStoreFailed), key.label, fits.error().text));
  return {};
}

// Runs in a fixed order: check the value, find or make the id, write the credential entry, then
// the row. A value that does not fit is turned down before anything changes, and a failed entry
// write leaves the database as it was.
std::expected<std::string, std::string> secret_upsert(const SecretStore& store, const SecretKey& key,
                                                      std::string_view value) {
  if (auto fits = check_secret_value(key, value); !fits) return std::unexpected(std::move(fits.error()));
  auto found = db::db_read(store.db(), kOpSecretLookupForUpsert, key.owner_id, find_closure(key));
  if (!found) return std::unexpected(std::move(found.error()));
  const bool exists = found->has_value();
  // A known key keeps its id, so the write below replaces the value in place and ids held
  // elsewhere stay valid. Only a new key gets a new id.
  const std::string id = exists ? **found : new_prefixed_id(kSecretIdPrefix);

  if (auto written = store.credentials().write(id, value); !written) {
    if (written.error().kind == CredentialErrorKind::invalid_entry) return std::unexpected(access_failed(written.error().text));
    return std::unexpected(fmt::format(fmt::runtime(kSecretStoreFailed), key.label, written.error().text));
  }

  // An entry made here without its row would never be reached again.
  auto drop_new_entry = [&] {
    // An entry that already had a row is left alone, because that row still points to it. The
    // result of the cleanup is ignored so that the caller gets the error that caused it.
    if (!exists) (void)credential_store_delete(store.credentials(), id);
  };
  auto now = utc_timestamp_now();
  if (!now) {
    drop_new_entry();
    return std::unexpected(std::move(now.error()));
  }
  // The closure owns copies of the id and key and takes over the time, so it needs nothing from
  // this function's locals.
  auto persisted = db::db_write(store.db(), kOpSecretPersistRef, key.owner_id,
                                [time = std::move(*now), id, key, exists](db::Transaction& tx) {
                                  return persist_secret_ref(tx, time, id, key, exists);
                                });
  if (!persisted) {
    drop_new_entry();
    return std::unexpected(std::move(persisted.error()));
  }
  return id;
}

// An unknown key is a success, as there is nothing to delete.
std::expected<void, std::string> secret_delete(const SecretStore& store, const SecretKey& key) {
  auto found = db::db_read(store.db(), kOpSecretLookupForDelete, key.owner_id, find_closure(key));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};
  const std::string id = **found;
  // The entry goes before the row. If its removal fails, the row still holds the id and the delete
  // can be tried again; with the row gone first, nothing would lead to the entry any more.
  if (auto removed = credential_store_delete(store.credentials(), id); !removed) return removed;
  return db::db_write(store.db(), kOpSecretDeleteRef, key.owner_id,
                      [id](db::Transaction& tx) { return delete_secret_ref(tx, id); });
}

// Reads only the database, so listing neither opens the credential store nor counts as a use of
// the secrets.
std::expected<std::vector<SecretRef>, std::string> secret_list_for_owner(const SecretStore& store,
                                                                         const std::string& owner_type,
                                                                         const std::string& owner_id) {
  return db::db_read(store.db(), kOpSecretListForOwner, owner_id, [owner_type, owner_id](db::Transaction& tx) {
    return list_secret_refs_for_owner(tx, owner_type, owner_id);
  });
}

std::expected<void, std::string> secret_delete_owner(const SecretStore& store, const std::string& owner_type,
                                                     const std::string& owner_id) {
  auto ids = db::db_read(store.db(), kOpSecretListForOwnerDelete, owner_id, [owner_type, owner_id](db::Transaction& tx) {
    return list_secret_ref_ids_for_owner(tx, owner_type, owner_id);
  });
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Stops at the first entry that cannot be removed and keeps all the rows. If the second of three
  // fails, a later call lists all three again, passes the first as already gone and goes on from
  // there.
  for (const auto& id : *ids) {
    if (auto removed = credential_store_delete(store.credentials(), id); !removed) return removed;
  }
  // Reached only when each listed entry is gone, and then one statement deletes the owner's rows
  // together.
  return db::db_write(store.db(), kOpSecretDeleteOwnerRefs, owner_id, [owner_type, owner_id](db::Transaction& tx) {
    return delete_secret_refs_for_owner(tx, owner_type, owner_id);
  });
}

}  // namespace morvane::secrets
