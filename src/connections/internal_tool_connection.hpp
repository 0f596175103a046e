#pragma once

// The stored connections of the built-in tool families that need an outside
// account or a local switch: one row per Google service signed in to, the
// web tools' row and the browser tool's row. Secrets of a connection live in
// the secret store under owner type "internal_tool_connection", never here.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/db_handle.hpp"
#include "utils/json/record.hpp"

namespace morvane::connections {

inline constexpr const char* kConnectionOwnerType = "internal_tool_connection";
inline constexpr const char* kConnectionIdPrefix = "internal-tool";

struct InternalToolConnectionRecord {
  std::string id;
  std::string provider;
  std::string service;
  std::string status;
  std::string scope_profile;
  std::vector<std::string> granted_scopes;
  std::optional<std::string> account_id;
  std::optional<std::string> account_email;
  std::optional<std::string> account_display_name;
  std::optional<std::string> account_avatar_url;
  std::optional<std::string> expires_at;
  std::optional<std::string> last_refreshed_at;
  std::optional<std::string> last_error;
  std::optional<std::string> metadata_json;
  std::string created_at;
  std::string updated_at;
};

inline auto json_record(json::Of<InternalToolConnectionRecord>) {
  using R = InternalToolConnectionRecord;
  return json::record<R>(
      "InternalToolConnectionRecord", json::field(&R::id, "id"), json::field(&R::provider, "provider"),
      json::field(&R::service, "service"), json::field(&R::status, "status"),
      json::field(&R::scope_profile, "scopeProfile"), json::field(&R::granted_scopes, "grantedScopes"),
      json::field(&R::account_id, "accountId"), json::field(&R::account_email, "accountEmail"),
      json::field(&R::account_display_name, "accountDisplayName"),
      json::field(&R::account_avatar_url, "accountAvatarUrl"), json::field(&R::expires_at, "expiresAt"),
      json::field(&R::last_refreshed_at, "lastRefreshedAt"), json::field(&R::last_error, "lastError"),
      json::field(&R::metadata_json, "metadataJson"), json::field(&R::created_at, "createdAt"),
      json::field(&R::updated_at, "updatedAt"));
}

// What a writer hands to the upsert; the times are the upsert's own.
struct InternalToolConnectionUpsert {
  std::optional<std::string> id{};
  std::string provider;
  std::string service;
  std::string status;
  std::string scope_profile;
  std::optional<std::string> granted_scopes_json{};  // already a JSON array text
  std::optional<std::string> account_id{};
  std::optional<std::string> account_email{};
  std::optional<std::string> account_display_name{};
  std::optional<std::string> account_avatar_url{};
  std::optional<std::string> expires_at{};
  std::optional<std::string> last_refreshed_at{};
  std::optional<std::string> last_error{};
  std::optional<std::string> metadata_json{};
};

// Blocking storage operations, one transaction each.
std::expected<std::optional<InternalToolConnectionRecord>, std::string> internal_tools_get(
    const db::DbHandle& db, const std::string& provider, const std::string& service);
std::expected<std::optional<InternalToolConnectionRecord>, std::string> internal_tools_get_by_id(
    const db::DbHandle& db, const std::string& id);
// Ordered by provider, then service; one undecodable row fails the list.
std::expected<std::vector<InternalToolConnectionRecord>, std::string> internal_tools_list(const db::DbHandle& db);
// A missing id is no error.
std::expected<void, std::string> internal_tools_delete(const db::DbHandle& db, const std::string& id);
// Without an id, rewrites the row of the same provider and service or makes
// a new one; id and creation time are never changed. The id written.
std::expected<std::string, std::string> internal_tools_upsert(const db::DbHandle& db,
                                                              InternalToolConnectionUpsert input);
// Writes a row read earlier back as it was, timestamps included: the undo of
// an upsert whose next step failed.
std::expected<void, std::string> internal_tools_restore(const db::DbHandle& db,
                                                        const InternalToolConnectionRecord& record);

}  // namespace morvane::connections
