/*
 * Opens an enterprise connection and answers what the stored one allows. Connecting runs in a
 * fixed order: the saved account token is exchanged for a session token, the session token
 * authorizes the connect request, and the answer is written to the connection row and the secret
 * store. The load and require methods read that row afresh on each call, so a change of status or
 * role takes effect at the next check. Account details have to be saved before a connect can
 * succeed.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "enterprise/connection_rows.hpp"
#include "enterprise/connection_tokens.hpp"
#include "enterprise/detail/service_record.hpp"
#include "enterprise/enterprise_service.hpp"
#include "enterprise/enterprise_texts.hpp"
#include "utils/time.hpp"

namespace morvane::enterprise {

std::string_view app_version() { return MORVANE_APP_VERSION; }

// A missing row is not an error but gives a default status. Unlike the require methods below, this
// one does not check the row's status itself.
std::expected<EnterpriseConnectionStatus, std::string> EnterpriseService::load_active_connection() const {
  auto row = load_connection_row(db);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return EnterpriseConnectionStatus{};
  return std::move(**row);
}

// A missing row and a row that is not "active" give the same error. An active row without an
// enterprise id gets its own text, because callers need the id itself.
std::expected<std::string, std::string> EnterpriseService::require_active_connection() const {
  auto row = load_connection_row(db);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->status != "active") return std::unexpected(std::string(kNoActiveConnection));
  if (!(*row)->enterprise_id) return std::unexpected(std::string(kMissingEnterpriseId));
  return *(*row)->enterprise_id;
}

// The connection is checked before the role, so a former admin whose row is "disconnected" is told
// about the connection, not the role. Role names compare exactly: "Admin" would be refused.
std::expected<void, std::string> EnterpriseService::require_publisher_connection() const {
  auto row = load_connection_row(db);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->status != "active") return std::unexpected(std::string(kNoActiveConnection));
  if ((*row)->role != "owner" && (*row)->role != "admin") return std::unexpected(std::string(kPublisherRoleRequired));
  return {};
}

std::expected<void, std::string> EnterpriseService::save_account(const EnterpriseAccountInput& input) const {
  // Both are checked before either is written, so a refusal keeps the old pair.
  if (auto fits = secrets::check_secret_value(account_key("email"), input.email); !fits) return fits;
  if (auto fits = secrets::check_secret_value(account_key("token"), input.token); !fits) return fits;
  if (auto stored = secrets::secret_upsert(secrets, account_key("email"), input.email); !stored)
    return std::unexpected(std::move(stored.error()));
  if (auto stored = secrets::secret_upsert(secrets, account_key("token"), input.token); !stored)
    return std::unexpected(std::move(stored.error()));
  return {};
}

// Trades the saved identity token for a diagnostics token, which is stored and also returned. A
// failure to store it fails the call, even though the service has already answered.
std::expected<std::string, std::string> EnterpriseService::fetch_identity_session() const {
  auto token = secrets::secret_lookup(secrets, account_key("token"));
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return std::unexpected(std::string(kNoIdentityToken));
  nlohmann::ordered_json body = {{"status_token", **token}};
  // There is no session token yet, so std::nullopt stands where connect passes one, and the
  // identity token travels in the body.
  auto text = post_service_json(client, "/v2/desktop/identity/session", std::nullopt, detail::compact_body(body), {**token});
  if (!text) return std::unexpected(std::move(text.error()));
  auto session = detail::read_service_record<BackendDesktopIdentitySessionResponse>(*text, {**token});
  if (!session) return std::unexpected(std::move(session.error()));
  // Filed under the e-mail in the service's answer, not the one saved with the account.
  const secrets::SecretKey key{.owner_type = kIdentityOwner,
                               .owner_id = session->email,
                               .kind = kTokenKind,
                               .provider = {},
                               .label = "diagnostics_token"};
  if (auto stored = secrets::secret_upsert(secrets, key, session->desktop_diagnostics_token); !stored)
    return std::unexpected(std::move(stored.error()));
  // Moved out last, since the upsert above still needs the value.
  return std::move(session->desktop_diagnostics_token);
}

// Any failure up to the answer leaves the connection row and its tokens as they were, because both
// are written after the answer has been read.
std::expected<EnterpriseConnectionStatus, std::string> EnterpriseService::connect(
    const EnterpriseConnectInput& input) const {
  // Nothing is sent for an account the desktop does not hold.
  auto email = secrets::secret_lookup(secrets, account_key("email"));
  if (!email) return std::unexpected(std::move(email.error()));
  if (!*email) return std::unexpected(std::string(kNoAccountEmail));
  auto session_token = fetch_identity_session();
  if (!session_token) return std::unexpected(std::move(session_token.error()));

  // ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json body = {{"email", **email},
                                 {"enterprise_id", input.enterprise_id},
                                 {"desktop_client_id", desktop_client_id},
                                 {"app_version", std::string(app_version())},
                                 {"platform", kPlatform},
                                 {"arch", kArch}};
  auto text = post_service_json(client, "/v2/desktop/enterprise/connect", *session_token, detail::compact_body(body));
  if (!text) return std::unexpected(std::move(text.error()));
  auto answer = detail::read_service_record<BackendEnterpriseConnectResponse>(*text, {*session_token});
  if (!answer) return std::unexpected(std::move(answer.error()));

  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  if (auto saved = save_connection_row(db, *answer, *now); !saved) return std::unexpected(std::move(saved.error()));
  // Keyed by the enterprise id from the answer, the same record the row was saved from, rather
  // than by the id in the input.
  if (auto stored = store_connection_tokens(secrets, answer->enterprise_id, answer->artifact_access_token,
                                            answer->artifact_refresh_token, answer->desktop_diagnostics_token);
      !stored)
    return std::unexpected(std::move(stored.error()));
  // Read back from storage, so the caller sees the row as later calls will see it.
  return load_active_connection();
}

// Stamps the change with the current time; if the clock text cannot be made, the row is left
// untouched.
std::expected<void, std::string> EnterpriseService::update_sync_status(
    const std::string& sync_status, const std::optional<std::string>& last_error) const {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return update_sync_status_row(db, sync_status, last_error, *now);
}

}  // namespace morvane::enterprise
