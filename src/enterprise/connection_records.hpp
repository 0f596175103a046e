/*
 * Defines plain records for the enterprise connection and, beside those exchanged as JSON, a
 * json_record overload that maps each field to its JSON name. Field names are snake_case in C++
 * and camelCase in JSON, so renaming a C++ field leaves the JSON form unchanged as long as the
 * string stays. SecretOwner has no JSON mapping here and is only compared by value.
 */
#pragma once

// The connection as services and the front end see it, and the records of
// the connection commands.

#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::enterprise {

// A default-built value is the disconnected state: `connected` is false and the rest is empty.
// load_connection_row sets `connected` to true for the row it finds.
struct EnterpriseConnectionStatus {
  bool connected = false;
  std::optional<std::string> enterprise_id;
  std::optional<std::string> enterprise_name;
  std::optional<std::string> enterprise_domain;
  std::optional<std::string> enterprise_user_id;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> status;
  std::optional<std::string> connected_at;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> sync_status;
  std::optional<std::string> last_error;
};

inline auto json_record(json::Of<EnterpriseConnectionStatus>) {
  using R = EnterpriseConnectionStatus;
  // These strings are what the JSON side reads; a field added to the struct stays out of the JSON
  // until it is listed here.
  return json::record<R>(
      "EnterpriseConnectionStatus", json::field(&R::connected, "connected"),
      json::field(&R::enterprise_id, "enterpriseId"), json::field(&R::enterprise_name, "enterpriseName"),
      json::field(&R::enterprise_domain, "enterpriseDomain"), json::field(&R::enterprise_user_id, "enterpriseUserId"),
      json::field(&R::email, "email"), json::field(&R::role, "role"), json::field(&R::status, "status"),
      json::field(&R::connected_at, "connectedAt"), json::field(&R::last_sync_at, "lastSyncAt"),
      json::field(&R::sync_status, "syncStatus"), json::field(&R::last_error, "lastError"));
}

struct EnterpriseConnectInput {
  std::string enterprise_id;
};

inline auto json_record(json::Of<EnterpriseConnectInput>) {
  using R = EnterpriseConnectInput;
  return json::record<R>("EnterpriseConnectInput", json::field(&R::enterprise_id, "enterpriseId"));
}

// The account the desktop connects with: its e-mail and the token the
// identity session takes. Both are secrets and never given back.
struct EnterpriseAccountInput {
  std::string email;
  std::string token;
};

inline auto json_record(json::Of<EnterpriseAccountInput>) {
  using R = EnterpriseAccountInput;
  // The secret mark is set on the record as a whole, not on one of its fields.
  return json::record<R>("EnterpriseAccountInput", json::field(&R::email, "email"), json::field(&R::token, "token"))
      .secret();
}

struct EnterprisePortalLink {
  std::string url;
  // Empty when the link comes without an expiry; the url is the required part.
  std::optional<std::string> expires_at;
};

inline auto json_record(json::Of<EnterprisePortalLink>) {
  using R = EnterprisePortalLink;
  return json::record<R>("EnterprisePortalLink", json::field(&R::url, "url"),
                         json::field(&R::expires_at, "expiresAt"));
}

// Whose credential-store secrets a disconnect deletes.
struct SecretOwner {
  // The pair corresponds to the owner_type and owner_id of a secret key, such as
  // "enterprise_connection" with an enterprise id for the connection's tokens.
  std::string owner_type;
  std::string owner_id;
  bool operator==(const SecretOwner&) const = default;
};

}  // namespace morvane::enterprise
