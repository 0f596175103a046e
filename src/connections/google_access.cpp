/*
 * Hands out a usable Google access token and takes connections apart again. The connection row
 * leads to the tokens in the secret store, and its expiry decides whether the stored token is
 * returned or a new one is requested from Google. A refresh writes the secrets before the row, and
 * a disconnect deletes them in that same order after trying to revoke the grant.
 */
#include "connections/google_access.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connections/google_oauth_client.hpp"
#include "connections/internal_tool_connection.hpp"
#include "connections/oauth_token_secrets.hpp"
#include "utils/time.hpp"
#include "utils/text.hpp"

namespace morvane::connections {
namespace {

// A token this close to its end counts as expired, which leaves the caller some time to use the
// one it gets.
constexpr std::chrono::seconds kRefreshMargin{30};

}  // namespace

std::expected<std::string, std::string> google_access_token(const InternalToolService& service,
                                                            std::string_view google_service) {
  std::string_view label;
  // An unknown service is refused before the database is asked, so the later messages have a label
  // to show.
  if (google_service == "google_drive") label = "Google Drive";
  else if (google_service == "gmail") label = "Gmail";
  else return std::unexpected(fmt::format(fmt::runtime(kUnsupportedGoogleService), google_service));
  const auto fail = [&](std::string_view text) { return std::unexpected(fmt::format(fmt::runtime(text), label)); };

  auto row = internal_tools_get(service.db, "google", std::string(google_service));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(kGoogleNotConnected);
  const InternalToolConnectionRecord& connection = **row;
  auto tokens = load_oauth_tokens(service.secrets, "google", connection.id, connection.expires_at);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (!*tokens) return fail(kGoogleCredentialsMissing);
  // Without a recorded expiry there is nothing to compare, so the token is returned as stored and
  // no refresh is tried.
  if (!connection.expires_at) return std::move((*tokens)->access_token);
  auto expiry = parse_utc_timestamp(*connection.expires_at);
  if (!expiry) return std::unexpected(std::move(expiry.error()));
  // At 12:00:00 a token ending at 12:00:31 is returned, while one ending at 12:00:30 goes on to
  // the refresh.
  if (*expiry > std::chrono::system_clock::now() + kRefreshMargin) return std::move((*tokens)->access_token);
  if (!(*tokens)->refresh_token) return fail(kGoogleRequiresReconnect);

  // Loaded only once a refresh is needed, so a token that is still good does not depend on the
  // client's configuration.
  auto client = load_google_oauth_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto reply = google_oauth_refresh_token(*client, *(*tokens)->refresh_token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The reply gives a lifetime; it is turned into a point in time once, so that the secrets and
  // the row carry the same expiry.
  auto expires_at = oauth_token_expiry(reply->expires_in);
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  // A refresh token in the reply is not taken: the stored one stays.
  const OAuthTokenSet fresh{reply->access_token, (*tokens)->refresh_token, reply->id_token, *expires_at};
  // Secrets go before the row. If the row write then fails, the row keeps its old expiry and the
  // next call refreshes again. The other way round, a failure could leave the old token under a
  // new expiry, to be handed out as good.
  if (auto stored = store_oauth_tokens(service.secrets, connection.id, fresh); !stored)
    return std::unexpected(std::move(stored.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The upsert takes a whole row, so what a refresh does not change is copied from the row read
  // above; a field left out would go in with its default. Status and last error are reset, since
  // the refresh succeeded.
  auto written = internal_tools_upsert(service.db, InternalToolConnectionUpsert{
                                                       .id = connection.id,
                                                       .provider = "google",
                                                       .service = std::string(google_service),
                                                       .status = "connected",
                                                       .scope_profile = connection.scope_profile,
                                                       .granted_scopes_json =
                                                           nlohmann::json(connection.granted_scopes).dump(),
                                                       .account_id = connection.account_id,
                                                       .account_email = connection.account_email,
                                                       .account_display_name = connection.account_display_name,
                                                       .account_avatar_url = connection.account_avatar_url,
                                                       .expires_at = *expires_at,
                                                       .last_refreshed_at = std::move(*now),
                                                       .last_error = std::nullopt,
                                                       .metadata_json = connection.metadata_json,
                                                   });
  if (!written) return std::unexpected(std::move(written.error()));
  return std::move(reply->access_token);
}

std::expected<void, std::string> disconnect_internal_tool_connection_service(const InternalToolService& service,
                                                                             const std::string& id) {
  auto row = internal_tools_get_by_id(service.db, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(fmt::format(fmt::runtime(kConnectionNotFound), shown_id(id)));
  const InternalToolConnectionRecord& connection = **row;
  // The web connection skips the token and revocation step and goes straight to deleting its
  // secrets.
  if (connection.provider != "web" || connection.service != "web") {
    // A failed load ends the disconnect before anything is deleted. For the revocation the refresh
    // token is preferred, with the access token as the fallback.
    auto tokens = load_oauth_tokens(service.secrets, connection.provider, id, connection.expires_at);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    // A refused or failed revocation does not keep the connection.
    if (*tokens) (void)google_oauth_revoke((*tokens)->refresh_token.value_or((*tokens)->access_token));
  }
  // The row goes last because it is what a disconnect is found by: if deleting the secrets fails,
  // the same id can be tried again.
  if (auto gone = secrets::secret_delete_owner(service.secrets, kConnectionOwnerType, id); !gone) return gone;
  return internal_tools_delete(service.db, id);
}

}  // namespace morvane::connections
