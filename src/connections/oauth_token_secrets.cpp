/*
 * Keeps the tokens of a connection as separate secret-store entries, keyed by connection id,
 * provider and a label per token, and turns a token lifetime into an absolute expiry text. Loading
 * and storing build their keys through the same helper, so a load finds what a store wrote when it
 * is asked for provider "google", the one the store path fixes. The expiry is not kept here: the
 * caller hands it to the load, which passes it through into the returned set.
 */
#include "connections/oauth_token_secrets.hpp"

#include "connections/internal_tool_connection.hpp"
#include "utils/time.hpp"

namespace morvane::connections {
namespace {

secrets::SecretKey token_key(const std::string& provider, const std::string& connection_id, const char* label) {
  return {kConnectionOwnerType, connection_id, kOAuthTokenKind, provider, label};
}

std::expected<void, std::string> store_or_delete(const secrets::SecretStore& store, const secrets::SecretKey& key,
                                                 const std::optional<std::string>& value) {
  // Keeping the old entry instead would let a later load pair a new access token with a refresh or
  // id token from an earlier grant.
  if (!value) return secrets::secret_delete(store, key);
  auto stored = secrets::secret_upsert(store, key, *value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

// 9999-12-31T23:59:59Z and -9999-01-01T00:00:00Z.
constexpr std::int64_t kLastSecond = 253'402'300'799;
constexpr std::int64_t kFirstSecond = -377'705'116'800;

}  // namespace

std::expected<std::optional<OAuthTokenSet>, std::string> load_oauth_tokens(const secrets::SecretStore& store,
                                                                           const std::string& provider,
                                                                           const std::string& connection_id,
                                                                           std::optional<std::string> expires_at) {
  auto access = secrets::secret_lookup(store, token_key(provider, connection_id, "access_token"));
  if (!access) return std::unexpected(std::move(access.error()));
  // The access token alone decides whether a set exists; the other two may be absent and then stay
  // empty in the result.
  if (!*access) return std::nullopt;
  auto refresh = secrets::secret_lookup(store, token_key(provider, connection_id, "refresh_token"));
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  auto id = secrets::secret_lookup(store, token_key(provider, connection_id, "id_token"));
  if (!id) return std::unexpected(std::move(id.error()));
  return OAuthTokenSet{std::move(**access), std::move(*refresh), std::move(*id), std::move(expires_at)};
}

std::expected<void, std::string> store_oauth_tokens(const secrets::SecretStore& store,
                                                    const std::string& connection_id, const OAuthTokenSet& tokens) {
  if (auto done = store_or_delete(store, token_key("google", connection_id, "access_token"), tokens.access_token);
      !done)
    return done;
  if (auto done = store_or_delete(store, token_key("google", connection_id, "refresh_token"), tokens.refresh_token);
      !done)
    return done;
  return store_or_delete(store, token_key("google", connection_id, "id_token"), tokens.id_token);
}

std::expected<std::optional<std::string>, std::string> oauth_token_expiry(std::optional<std::int64_t> expires_in) {
  if (!expires_in) return std::nullopt;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t now_seconds = now / 1'000'000'000;
  std::int64_t when = 0;
  // The overflow test comes first because the range tests need a valid sum. With 1'700'000'000
  // seconds now and a lifetime of 3600, the result is 1'700'003'600, and the nanoseconds of now
  // are carried over unchanged.
  if (__builtin_add_overflow(now_seconds, *expires_in, &when) || when > kLastSecond || when < kFirstSecond)
    return std::unexpected(std::string(kTokenExpiryOverflow));
  auto text = format_utc_timestamp(when, static_cast<std::uint32_t>(now % 1'000'000'000));
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace morvane::connections
