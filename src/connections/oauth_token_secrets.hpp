#pragma once

// The tokens of a Google connection, each a secret of the connection row;
// the expiry travels with them but lives in the row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "secrets/secret_store.hpp"

namespace morvane::connections {

inline constexpr std::string_view kTokenExpiryOverflow = "Token expiry timestamp overflowed.";
inline constexpr const char* kOAuthTokenKind = "oauth_token";

struct OAuthTokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> expires_at;
};

// None when no access token is stored.
std::expected<std::optional<OAuthTokenSet>, std::string> load_oauth_tokens(const secrets::SecretStore& store,
                                                                           const std::string& provider,
                                                                           const std::string& connection_id,
                                                                           std::optional<std::string> expires_at);
// An absent refresh or id token removes the stored one.
std::expected<void, std::string> store_oauth_tokens(const secrets::SecretStore& store,
                                                    const std::string& connection_id, const OAuthTokenSet& tokens);
// Now plus `expires_in` seconds as RFC 3339 text; none without a lifetime.
std::expected<std::optional<std::string>, std::string> oauth_token_expiry(std::optional<std::int64_t> expires_in);

}  // namespace morvane::connections
