/*
 * Runs a Google sign-in as a session in a table that begin, poll and cancel share under one mutex.
 * Beginning checks the input, opens a loopback listener, records the session and returns the URL
 * for the browser. Polling reports the session's state until it is Authorized, then claims it,
 * exchanges the code and writes the connection row before the tokens, because the tokens are filed
 * under the row's id. That work runs with the mutex released, so the session is looked up again
 * afterwards and may have changed meanwhile.
 */
#include "connections/google_connection_flow.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connections/oauth_loopback.hpp"
#include "connections/oauth_token_secrets.hpp"
#include "net/service_endpoints.hpp"
#include "tools/oauth_provider.hpp"
#include "utils/base64.hpp"
#include "utils/form_url.hpp"
#include "utils/ids.hpp"
#include "utils/secure_random.hpp"
#include "utils/sha256.hpp"
#include "utils/time.hpp"
#include "utils/text.hpp"

namespace morvane::connections {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The 62 characters here and the limit of 248 in random_alphanumerics belong together: change one
// and the other must follow.
constexpr std::string_view kAlphanumerics = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Uniform over the 62 letters and digits: bytes from 248 up are drawn again.
std::string random_alphanumerics(std::size_t count) {
  std::string out;
  out.reserve(count);
  std::array<std::uint8_t, 64> bytes{};
  // One round yields at most 64 characters, so a 96-character verifier takes at least two.
  while (out.size() < count) {
    fill_secure_random(bytes);
    for (std::uint8_t byte : bytes) {
      // 248 is 4 * 62, so the bytes 0 to 247 hit each character exactly four times; byte 247, for
      // example, gives index 61, the '9'. Keeping 248 to 255 would favour the first eight letters.
      if (byte >= 248 || out.size() == count) continue;
      out.push_back(kAlphanumerics[byte % kAlphanumerics.size()]);
    }
  }
  return out;
}

std::string not_found(const std::string& id) { return fmt::format(fmt::runtime(kOAuthSessionNotFound), shown_id(id)); }

// Leaves the connection empty; only the poll that finishes the sign-in returns a row.
InternalToolConnectionPoll answer(const std::string& id, std::string status,
                                  std::optional<std::string> error = std::nullopt) {
  return InternalToolConnectionPoll{id, std::move(status), std::nullopt, std::move(error)};
}

// What a poll takes out of an authorized session to exchange its code.
struct ExchangeWork {
  // Copied out of the session under the lock, so that the requests can run without holding it.
  OAuthCodeExchange exchange;
  std::string client_secret;
};

// The steps after the code came back; the connection id written.
std::expected<std::string, std::string> complete_sign_in(const InternalToolService& service,
                                                         const ExchangeWork& work) {
  auto tokens = google_oauth_exchange_code(work.exchange, work.client_secret);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto user = google_fetch_userinfo(tokens->access_token);
  if (!user) return std::unexpected(std::move(user.error()));
  std::vector<std::string> scopes;
  if (tokens->scope) {
    // A view into the token reply's scope text, which must stay unchanged while the loop runs.
    // Runs of whitespace give no empty entries: "openid  email " yields "openid" and "email".
    std::string_view rest = *tokens->scope;
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of(" \t\r\n\f\v");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find_first_of(" \t\r\n\f\v");
      scopes.emplace_back(rest.substr(0, end));
      // The last word has no whitespace after it, and substr with npos would throw, so the rest is
      // set to empty by hand.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
  }
  // Both times are worked out before anything is written, so a failure in either leaves no row
  // behind.
  auto expires_at = oauth_token_expiry(tokens->expires_in);
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  // The scopes recorded are those named in Google's reply, not those asked for; a reply without a
  // scope field is stored as an empty JSON array.
  InternalToolConnectionUpsert row{
      .id = std::nullopt,
      .provider = "google",
      .service = work.exchange.service,
      .status = "connected",
      .scope_profile = work.exchange.scope_profile,
      .granted_scopes_json = nlohmann::json(scopes).dump(),
      .account_id = user->sub,
      .account_email = user->email,
      .account_display_name = user->name,
      .account_avatar_url = user->picture,
      .expires_at = *expires_at,
      .last_refreshed_at = *now,
      .last_error = std::nullopt,
      .metadata_json = std::nullopt,
  };
  auto id = internal_tools_upsert(service.db, std::move(row));
  if (!id) return std::unexpected(std::move(id.error()));
  auto stored = store_oauth_tokens(
      service.secrets, *id, OAuthTokenSet{tokens->access_token, tokens->refresh_token, tokens->id_token, *expires_at});
  if (!stored) return std::unexpected(std::move(stored.error()));
  return id;
}

}  // namespace

std::expected<InternalToolConnectionStart, std::string> begin_google_connection(
    const InternalToolService& service, asio::io_context& io, const InternalToolConnectionStartInput& input) {
  // Parsed only to reject an unknown provider; the parsed value itself is not used.
  if (auto provider = tools::parse_oauth_provider(input.provider); !provider)
    return std::unexpected(std::move(provider.error()));
  auto scopes = google_scope_profile_scopes(input.service, input.scope_profile);
  if (!scopes) return std::unexpected(std::move(scopes.error()));
  auto client = load_google_oauth_client();
  if (!client) return std::unexpected(std::move(client.error()));
  // PKCE allows 43 to 128 characters for the verifier, and letters and digits need no escaping
  // there. The verifier stays in the session until the exchange; the browser only gets its hash.
  const std::string verifier = random_alphanumerics(96);
  const std::string state = random_alphanumerics(48);
  const std::string id = new_prefixed_id("oauth");
  // The wall clock serves the expiry text shown to the caller. The session's own deadline uses the
  // steady clock, so setting the system time does not shorten or extend it.
  const auto started = std::chrono::system_clock::now();
  auto expires_at = format_utc_timestamp(started + kSignInLifetime);
  if (!expires_at) return std::unexpected(std::move(expires_at.error()));

  // The acceptor closes itself on every early return below.
  asio::basic_socket_acceptor<tcp, LoopbackExecutor> acceptor(asio::make_strand(io));
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, which is known only after the bind. Each step below
  // runs only if the ones before it succeeded, so `error` keeps the first failure.
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol(), error);
  if (!error) acceptor.bind(loopback, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) acceptor.non_blocking(true, error);
  // local_endpoint can fail too, which is why `error` is tested after this line. The 0 is never
  // used, since the function then returns.
  const auto port = error ? 0 : acceptor.local_endpoint(error).port();
  if (error) return std::unexpected(error.message());

  // OAuth requires the exchange to repeat this redirect URI exactly, so the same string goes into
  // the URL and the session.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", port);
  std::string scope;
  for (const auto& item : *scopes) scope += (scope.empty() ? "" : " ") + item;
  // Encodes the 32 raw digest bytes into 43 characters. The length is explicit because a digest
  // may contain zero bytes.
  const std::string challenge = base64url_encode_unpadded(
      std::string_view(reinterpret_cast<const char*>(sha256(verifier).data()), 32));
  // Offline access asks Google for a refresh token; forcing the consent page makes it issue one
  // even for an account that agreed before.
  const std::string url = endpoints::service_base_url(endpoints::OutsideService::GoogleAuthorization) + "?" +
                          form_url_encode_pairs({{"response_type", "code"},
                                                 {"client_id", client->client_id},
                                                 {"redirect_uri", redirect_uri},
                                                 {"scope", scope},
                                                 {"state", state},
                                                 {"code_challenge", challenge},
                                                 {"code_challenge_method", "S256"},
                                                 {"access_type", "offline"},
                                                 {"prompt", "consent"}});
  {
    // The entry is stored before the listener starts, so a redirect that arrives at once finds its
    // session. The client is moved in here, so the URL that needs its id has to be built first.
    std::lock_guard lock(service.oauth_sessions->mutex);
    service.oauth_sessions->sessions[id] = PendingOAuthSession{
        .service = input.service,
        .scope_profile = input.scope_profile,
        .client = std::move(*client),
        .state = state,
        .code_verifier = verifier,
        .redirect_uri = redirect_uri,
        .deadline = std::chrono::steady_clock::now() + kSignInLifetime,
    };
  }
  oauth_loopback_listener(service.oauth_sessions, id, std::move(acceptor));
  return InternalToolConnectionStart{id, url, std::move(*expires_at)};
}

// Works in three stages: claim the session under the lock, exchange the code without it, then
// settle the state under the lock again. Callers see "pending" both while the browser is awaited
// and while another poll is exchanging.
std::expected<InternalToolConnectionPoll, std::string> poll_google_connection(const InternalToolService& service,
                                                                              const std::string& session_id) {
  ExchangeWork work;
  {
    std::lock_guard lock(service.oauth_sessions->mutex);
    const auto found = service.oauth_sessions->sessions.find(session_id);
    if (found == service.oauth_sessions->sessions.end()) return std::unexpected(not_found(session_id));
    auto& session = found->second;
    // Only a Pending session can expire. One that is already Authorized is still exchanged after
    // the 300 seconds have passed.
    if (session.status == OAuthSessionState::Pending && session.deadline < std::chrono::steady_clock::now()) {
      session.status = OAuthSessionState::Failed;
      session.failure = std::string(kSessionExpired);
    }
    switch (session.status) {
      case OAuthSessionState::Pending:
      case OAuthSessionState::Exchanging: return answer(session_id, "pending");
      case OAuthSessionState::Failed: return answer(session_id, "error", session.failure);
      case OAuthSessionState::Cancelled: return answer(session_id, "cancelled");
      case OAuthSessionState::Completed: return answer(session_id, "completed");
      case OAuthSessionState::Authorized: break;
    }
    // The state ties the redirect to this sign-in, so it is compared before the code is used.
    // After a mismatch the code is not sent, and further polls repeat the error unless the session
    // is cancelled.
    if (session.returned_state != session.state) {
      session.status = OAuthSessionState::Failed;
      session.failure = std::string(kStateMismatch);
      return answer(session_id, "error", session.failure);
    }
    // Marked so that a concurrent poll does not spend the code a second time.
    session.status = OAuthSessionState::Exchanging;
    // Copied rather than moved, because a failed exchange puts the session back to Authorized and
    // the next poll needs the same values.
    work.exchange = OAuthCodeExchange{session.service, session.scope_profile, session.client.client_id,
                                      session.code,    session.redirect_uri,  session.code_verifier};
    work.client_secret = session.client.client_secret;
  }

  auto connection_id = complete_sign_in(service, work);
  {
    // The table was unlocked during the exchange, so the earlier iterator and reference must not
    // be reused.
    std::lock_guard lock(service.oauth_sessions->mutex);
    const auto found = service.oauth_sessions->sessions.find(session_id);
    if (found == service.oauth_sessions->sessions.end()) return std::unexpected(not_found(session_id));
    auto& session = found->second;
    if (!connection_id) {
      // The next poll tries the same code again, unless the user cancelled.
      if (session.status == OAuthSessionState::Exchanging) session.status = OAuthSessionState::Authorized;
      return std::unexpected(std::move(connection_id.error()));
    }
    session.status = OAuthSessionState::Completed;
  }
  // Read back from the database so that the answer shows the row as stored.
  auto row = internal_tools_get_by_id(service.db, *connection_id);
  if (!row) return std::unexpected(std::move(row.error()));
  return InternalToolConnectionPoll{session_id, "connected", std::move(*row), std::nullopt};
}

// Keeps the entry in the table, so a later poll finds the session instead of failing as unknown,
// and a second cancel succeeds as well.
std::expected<void, std::string> cancel_google_connection(OAuthSessionTable& table, const std::string& session_id) {
  std::lock_guard lock(table.mutex);
  const auto found = table.sessions.find(session_id);
  if (found == table.sessions.end()) return std::unexpected(not_found(session_id));
  found->second.status = OAuthSessionState::Cancelled;
  found->second.code.clear();
  found->second.returned_state.clear();
  return {};
}

}  // namespace morvane::connections
