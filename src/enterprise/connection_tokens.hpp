#pragma once

// The connection's tokens in the credential store, and the account the
// desktop connects with. Tokens are kind "artifact_token" without provider.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "secrets/secret_store.hpp"

namespace morvane::enterprise {

inline constexpr const char* kConnectionOwner = "enterprise_connection";
inline constexpr const char* kIdentityOwner = "desktop_identity";
inline constexpr const char* kAccountOwnerId = "account";
inline constexpr const char* kTokenKind = "artifact_token";
inline constexpr const char* kAccountKind = "account";

secrets::SecretKey connection_token_key(const std::string& enterprise_id, const std::string& label);
secrets::SecretKey account_key(const std::string& label);  // "email" or "token"

// Access token always, then the refresh and diagnostics tokens when given;
// an absent one keeps what is stored. The first failure ends it.
std::expected<void, std::string> store_connection_tokens(const secrets::SecretStore& store,
                                                         const std::string& enterprise_id,
                                                         const std::string& access_token,
                                                         const std::optional<std::string>& refresh_token,
                                                         const std::optional<std::string>& diagnostics_token);

// Whether a token expiring at `expiry` (RFC 3339) may still be used at
// `now`: only when it lies more than 60 seconds ahead.
std::expected<bool, std::string> access_token_is_fresh(const std::string& expiry,
                                                       std::chrono::system_clock::time_point now);

// Whether an error text shows that the service refused the artifact token.
bool is_artifact_token_failure(std::string_view error);

}  // namespace morvane::enterprise
