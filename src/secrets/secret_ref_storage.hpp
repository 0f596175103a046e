#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "secrets/secret_ref.hpp"

namespace morvane::db {
class Transaction;
}

namespace morvane::secrets {

// Op keys of the storage steps; the correlation id is always the owner id.
inline constexpr const char* kOpSecretLookup = "secret.lookup";
inline constexpr const char* kOpSecretTouch = "secret.touch";
inline constexpr const char* kOpSecretLookupForUpsert = "secret.lookup_for_upsert";
inline constexpr const char* kOpSecretPersistRef = "secret.persist_ref";
inline constexpr const char* kOpSecretLookupForDelete = "secret.lookup_for_delete";
inline constexpr const char* kOpSecretDeleteRef = "secret.delete_ref";
inline constexpr const char* kOpSecretListForOwner = "secret.list_for_owner";
inline constexpr const char* kOpSecretListForOwnerDelete = "secret.list_for_owner_delete";
inline constexpr const char* kOpSecretDeleteOwnerRefs = "secret.delete_owner_refs";

// The bodies of the storage steps, each run inside the kernel's transaction.
// Failures are the statement's own message.

// The id of the key's reference; an absent and an empty provider match.
std::expected<std::optional<std::string>, std::string> find_secret_ref_id(db::Transaction& tx, const SecretKey& key);

// Sets last_used_at; an id without a row changes nothing.
std::expected<void, std::string> touch_secret_ref(db::Transaction& tx, const std::string& time,
                                                  const std::string& id);

// Inserts a new reference (created_at = updated_at = time) or, when `exists`,
// moves only updated_at of the row with that id.
std::expected<void, std::string> persist_secret_ref(db::Transaction& tx, const std::string& time,
                                                    const std::string& id, const SecretKey& key, bool exists);

std::expected<void, std::string> delete_secret_ref(db::Transaction& tx, const std::string& id);

// The owner's references, without provider first, then by provider, kind,
// label and created_at.
std::expected<std::vector<SecretRef>, std::string> list_secret_refs_for_owner(db::Transaction& tx,
                                                                              const std::string& owner_type,
                                                                              const std::string& owner_id);

// The ids of the owner's references, in no particular order.
std::expected<std::vector<std::string>, std::string> list_secret_ref_ids_for_owner(db::Transaction& tx,
                                                                                   const std::string& owner_type,
                                                                                   const std::string& owner_id);

std::expected<void, std::string> delete_secret_refs_for_owner(db::Transaction& tx, const std::string& owner_type,
                                                              const std::string& owner_id);

}  // namespace morvane::secrets
