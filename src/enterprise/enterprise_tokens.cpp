/*
 * Hands out the enterprise's access token, refreshing it at the service when needed, and uses it
 * to request a portal link. The tokens sit in the secret store under keys built from the
 * enterprise id, while the expiry is read from the database. A cached token is returned while it
 * is fresh; otherwise the refresh token is exchanged, the answer is stored, and the new token is
 * read back from the store. portal_link takes the enterprise id from the connection row and gets
 * its token through artifact_token.
 */
#include <nlohmann/json.hpp>

#include "enterprise/connection_rows.hpp"
#include "enterprise/connection_tokens.hpp"
#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

std::expected<std::string, std::string> EnterpriseService::artifact_token(const std::string& enterprise_id) const {
  // One refresh at a time: a caller that waited here finds the token the
  // first one stored and sends nothing.
  std::lock_guard gate(*token_refresh);
  const auto access_key = connection_token_key(enterprise_id, "access_token");
  auto cached = secrets::secret_lookup(secrets, access_key);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // A cached token without a stored expiry counts as stale, because its freshness cannot be
  // judged.
  if (*cached) {
    auto expiry = load_token_expiry(db);
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    if (*expiry) {
      auto fresh = access_token_is_fresh(**expiry, clock());
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      if (*fresh) return std::move(**cached);
    }
    // The stale token is removed before the request, so the lookup at the end cannot hand it out
    // again. If the request then fails, the next call finds nothing cached and goes straight to
    // the refresh.
    if (auto deleted = secrets::secret_delete(secrets, access_key); !deleted) return std::unexpected(deleted.error());
  }

  auto refresh = secrets::secret_lookup(secrets, connection_token_key(enterprise_id, "refresh_token"));
  if (!refresh) return std::unexpected(std::move(refresh.error()));
  if (!*refresh) return std::unexpected(std::string(kNoArtifactToken));
  nlohmann::ordered_json body = {{"enterprise_id", enterprise_id},
                                 {"desktop_client_id", desktop_client_id},
                                 {"artifact_refresh_token", **refresh}};
  // portal_link passes its access token as the third argument; here that is empty, and the refresh
  // token travels in the body instead.
  auto text = post_service_json(client, "/v2/desktop/enterprise/token", std::nullopt, detail::compact_body(body),
                                {**refresh});
  if (!text) return std::unexpected(std::move(text.error()));
  auto answer = detail::read_service_record<BackendEnterpriseRefreshResponse>(*text, {**refresh});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto stored = store_connection_tokens(secrets, enterprise_id, answer->artifact_access_token,
                                            answer->artifact_refresh_token, answer->desktop_diagnostics_token);
      !stored)
    return std::unexpected(std::move(stored.error()));
  if (answer->access_token_expires_at) {
    auto now = utc_timestamp_now();
    if (!now) return std::unexpected(std::move(now.error()));
    if (auto updated = update_token_expiry(db, *answer->access_token_expires_at, *now); !updated)
      return std::unexpected(std::move(updated.error()));
  }
  // The token is read back rather than taken from the answer, so a store that kept none ends in
  // kRefreshStoredNothing.
  auto token = secrets::secret_lookup(secrets, access_key);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return std::unexpected(std::string(kRefreshStoredNothing));
  return std::move(**token);
}

std::expected<BackendEnterprisePortalLinkResponse, std::string> EnterpriseService::portal_link() const {
  auto connection = load_connection_row(db);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // A missing row and a row without an enterprise id both count as not connected.
  if (!*connection || !(*connection)->enterprise_id) return std::unexpected(std::string(kNoEnterpriseConnected));
  const std::string enterprise_id = *(*connection)->enterprise_id;
  auto token = artifact_token(enterprise_id);
  if (!token) return std::unexpected(std::move(token.error()));
  nlohmann::ordered_json body = {{"enterprise_id", enterprise_id}, {"desktop_client_id", desktop_client_id}};
  auto text = post_service_json(client, "/v2/desktop/enterprise/portal-link", *token, detail::compact_body(body));
  if (!text) return std::unexpected(std::move(text.error()));
  return detail::read_service_record<BackendEnterprisePortalLinkResponse>(*text, {*token});
}

}  // namespace morvane::enterprise
