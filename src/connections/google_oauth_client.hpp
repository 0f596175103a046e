#pragma once

// The client of Google's OAuth 2.0 and OpenID Connect endpoints for the
// Gmail and Google Drive connections. Every request blocks its thread: run
// them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/record.hpp"

namespace morvane::connections {

inline constexpr std::string_view kGoogleSignInNotConfigured = "Google sign-in is not configured on this computer.";
inline constexpr std::string_view kUnsupportedGoogleService = "Unsupported Google service '{}'";
inline constexpr std::string_view kUnsupportedScopeProfile = "Unsupported Google scope profile '{}' for service '{}'";

// Where the desktop OAuth client's identifier and secret are kept: a file
// only root can change, never the source tree or the database.
inline constexpr const char* kGoogleOAuthClientFile = "/etc/morvane/google-oauth.json";

struct GoogleOAuthClient {
  std::string client_id;
  std::string client_secret;
};

// Reads {"clientId", "clientSecret"} from kGoogleOAuthClientFile (test builds:
// the file named by MORVANE_TEST_GOOGLE_OAUTH_FILE). A missing, unreadable,
// malformed or not root-owned file fails with kGoogleSignInNotConfigured.
std::expected<GoogleOAuthClient, std::string> load_google_oauth_client();

struct GoogleTokenResponse {
  std::string access_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  std::optional<std::string> id_token;
};

inline auto json_record(json::Of<GoogleTokenResponse>) {
  using R = GoogleTokenResponse;
  return json::record<R>("GoogleTokenResponse", json::field(&R::access_token, "access_token"),
                         json::field(&R::expires_in, "expires_in"), json::field(&R::refresh_token, "refresh_token"),
                         json::field(&R::scope, "scope"), json::field(&R::id_token, "id_token"));
}

struct GoogleUserInfo {
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> picture;
};

inline auto json_record(json::Of<GoogleUserInfo>) {
  using R = GoogleUserInfo;
  return json::record<R>("GoogleUserInfo", json::field(&R::sub, "sub"), json::field(&R::email, "email"),
                         json::field(&R::name, "name"), json::field(&R::picture, "picture"));
}

// Taken from a pending sign-in; service and scope profile travel along.
struct OAuthCodeExchange {
  std::string service;
  std::string scope_profile;
  std::string client_id;
  std::string code;
  std::string redirect_uri;
  std::string code_verifier;
};

std::expected<GoogleTokenResponse, std::string> google_oauth_exchange_code(const OAuthCodeExchange& exchange,
                                                                           std::string_view client_secret);
std::expected<GoogleTokenResponse, std::string> google_oauth_refresh_token(const GoogleOAuthClient& client,
                                                                           std::string_view refresh_token);
std::expected<void, std::string> google_oauth_revoke(std::string_view token);
std::expected<GoogleUserInfo, std::string> google_fetch_userinfo(std::string_view access_token);

// The scopes a service's profile asks for, in order; exact comparison.
std::expected<std::vector<std::string>, std::string> google_scope_profile_scopes(std::string_view service,
                                                                                 std::string_view scope_profile);

// The text of a refused reply, starting with the request's label.
std::string google_http_error(std::string_view label, std::uint16_t status, std::string_view body);

}  // namespace morvane::connections
