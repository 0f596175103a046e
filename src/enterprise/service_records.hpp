/*
 * Maps the JSON answers of the enterprise service onto plain structs. Each struct is paired with a
 * json_record overload that lists its members and their JSON keys, and the codec picks the
 * overload by the json::Of tag type. A new member therefore has to be added in both places, or it
 * is never filled from JSON. The records that hold tokens are also marked secret.
 * BackendErrorResponse is the one used for failed requests, by read_service_response.
 */
#pragma once

// The enterprise service's answers the connection reads. Unknown keys are
// skipped; tokens are opaque texts.

#include <optional>
#include <string>

#include "utils/json/record.hpp"

namespace morvane::enterprise {

// Identity and credentials together. Optional members are those an answer may leave out, so code
// using them has to cope with a connection that has no refresh token, expiry or diagnostics token.
struct BackendEnterpriseConnectResponse {
  std::string enterprise_id;
  std::string enterprise_name;
  std::optional<std::string> enterprise_domain;
  std::string enterprise_user_id;
  std::string email;
  std::string role;
  std::string artifact_access_token;
  std::optional<std::string> artifact_refresh_token;
  // Kept as the text that was received; nothing here checks that it is a valid time, so whoever
  // compares it has to parse it and handle failure.
  std::optional<std::string> access_token_expires_at;
  std::optional<std::string> desktop_diagnostics_token;
};

// The secret mark sits on the record as a whole, so it need not be repeated for each token.
inline auto json_record(json::Of<BackendEnterpriseConnectResponse>) {
  using R = BackendEnterpriseConnectResponse;
  return json::record<R>("BackendEnterpriseConnectResponse", json::field(&R::enterprise_id, "enterprise_id"),
                         json::field(&R::enterprise_name, "enterprise_name"),
                         json::field(&R::enterprise_domain, "enterprise_domain"),
                         json::field(&R::enterprise_user_id, "enterprise_user_id"), json::field(&R::email, "email"),
                         json::field(&R::role, "role"),
                         json::field(&R::artifact_access_token, "artifact_access_token"),
                         json::field(&R::artifact_refresh_token, "artifact_refresh_token"),
                         json::field(&R::access_token_expires_at, "access_token_expires_at"),
                         json::field(&R::desktop_diagnostics_token, "desktop_diagnostics_token"))
      .secret();
}

// Holds credentials only. The enterprise, user and role are not repeated here, so they have to be
// kept from the connect answer when a refresh is applied.
struct BackendEnterpriseRefreshResponse {
  std::string artifact_access_token;
  std::optional<std::string> artifact_refresh_token;
  std::optional<std::string> access_token_expires_at;
  std::optional<std::string> desktop_diagnostics_token;
};

inline auto json_record(json::Of<BackendEnterpriseRefreshResponse>) {
  using R = BackendEnterpriseRefreshResponse;
  return json::record<R>("BackendEnterpriseRefreshResponse",
                         json::field(&R::artifact_access_token, "artifact_access_token"),
                         json::field(&R::artifact_refresh_token, "artifact_refresh_token"),
                         json::field(&R::access_token_expires_at, "access_token_expires_at"),
                         json::field(&R::desktop_diagnostics_token, "desktop_diagnostics_token"))
      .secret();
}

// Here the diagnostics token is a plain string, unlike in the connect and refresh answers, where
// it is optional.
struct BackendDesktopIdentitySessionResponse {
  std::string email;
  std::string desktop_diagnostics_token;
};

inline auto json_record(json::Of<BackendDesktopIdentitySessionResponse>) {
  using R = BackendDesktopIdentitySessionResponse;
  return json::record<R>("BackendDesktopIdentitySessionResponse", json::field(&R::email, "email"),
                         json::field(&R::desktop_diagnostics_token, "desktop_diagnostics_token"))
      .secret();
}

struct BackendEnterprisePortalLinkResponse {
  std::string url;
  // Unparsed text like the other expiry members, and empty when the answer names no expiry.
  std::optional<std::string> expires_at;
};

inline auto json_record(json::Of<BackendEnterprisePortalLinkResponse>) {
  using R = BackendEnterprisePortalLinkResponse;
  return json::record<R>("BackendEnterprisePortalLinkResponse", json::field(&R::url, "url"),
                         json::field(&R::expires_at, "expires_at"));
}

// The body with which the service explains a failed request.
struct BackendErrorResponse {
  // Read but left out of the error text that read_service_response builds, which consists of the
  // message and the request id.
  std::optional<std::string> code;
  std::string message;
};

inline auto json_record(json::Of<BackendErrorResponse>) {
  using R = BackendErrorResponse;
  return json::record<R>("BackendErrorResponse", json::field(&R::code, "code"), json::field(&R::message, "message"));
}

}  // namespace morvane::enterprise
