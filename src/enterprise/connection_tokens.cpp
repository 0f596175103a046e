/*
 * Builds the credential-store keys for the connection's tokens and for the desktop account, stores
 * the tokens under them, and judges whether a token can still be used, either from its expiry or
 * from an error text. The functions keep no state; the store and the current time are passed in by
 * the caller.
 */
#include "enterprise/connection_tokens.hpp"

#include <fmt/format.h>

#include "enterprise/enterprise_texts.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

// The enterprise id is part of the key, so tokens of two enterprises don't overwrite each other.
secrets::SecretKey connection_token_key(const std::string& enterprise_id, const std::string& label) {
  return secrets::SecretKey{
      .owner_type = kConnectionOwner, .owner_id = enterprise_id, .kind = kTokenKind, .provider = {}, .label = label};
}

// The owner id is a constant, so there is one account, with its entries told apart by label.
secrets::SecretKey account_key(const std::string& label) {
  return secrets::SecretKey{
      .owner_type = kIdentityOwner, .owner_id = kAccountOwnerId, .kind = kAccountKind, .provider = {}, .label = label};
}

std::expected<void, std::string> store_connection_tokens(const secrets::SecretStore& store,
                                                         const std::string& enterprise_id,
                                                         const std::string& access_token,
                                                         const std::optional<std::string>& refresh_token,
                                                         const std::optional<std::string>& diagnostics_token) {
  // Each token is stored on its own. When a later one fails, those stored before it are not rolled
  // back.
  auto put = [&](const char* label, const std::string& value) -> std::expected<void, std::string> {
    auto stored = secrets::secret_upsert(store, connection_token_key(enterprise_id, label), value);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return {};
  };
  if (auto stored = put("access_token", access_token); !stored) return stored;
  if (refresh_token)
    if (auto stored = put("refresh_token", *refresh_token); !stored) return stored;
  if (diagnostics_token)
    if (auto stored = put("diagnostics_token", *diagnostics_token); !stored) return stored;
  return {};
}

std::expected<bool, std::string> access_token_is_fresh(const std::string& expiry,
                                                       std::chrono::system_clock::time_point now) {
  auto when = parse_utc_timestamp(expiry);
  // An unreadable expiry is an error, not a stale token.
  if (!when) return std::unexpected(fmt::format(fmt::runtime(kInvalidTokenExpiry), when.error()));
  // The comparison is strict: at 12:00:00 an expiry of 12:01:00 is not fresh, one of 12:01:01 is.
  return *when > now + std::chrono::seconds(60);
}

// Searches for the phrases anywhere in the text, so an error wrapped in more words still matches.
// Case and wording must be exact, so a reworded message no longer counts as a refusal.
bool is_artifact_token_failure(std::string_view error) {
  for (std::string_view phrase : {"Invalid artifact bearer token", "Artifact desktop connection is no longer active",
                                  "Artifact token does not include usage:write",
                                  "Morvane enterprise service returned 401"})
    if (error.find(phrase) != std::string_view::npos) return true;
  return false;
}

}  // namespace morvane::enterprise
