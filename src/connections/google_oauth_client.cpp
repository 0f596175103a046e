/*
 * Sends Google's token, revocation and userinfo requests and turns the replies into typed records
 * or an error text. The requests share one sender that accepts only 2xx statuses, and each caller
 * strips the secrets it sent from the failure text before returning it. The client id and secret
 * come from a local file that is read anew on each load. The scopes for each service and profile
 * are also decided here.
 */
#include "connections/google_oauth_client.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/transport/key_redaction.hpp"
#include "net/send_http_request.hpp"
#include "net/service_endpoints.hpp"
#include "utils/body.hpp"
#include "utils/form_url.hpp"
#include "utils/json/decode_json_body.hpp"
#include "utils/text.hpp"

namespace morvane::connections {
namespace {

using endpoints::OutsideService;

// 16 MiB, or 16777216 bytes, passed to the sender with every request.
constexpr std::uint64_t kReplyLimit = 16 * 1024 * 1024;
// Prefix of Google's scope names. These are identifiers to be matched exactly; no request here is
// sent to them.
constexpr std::string_view kScopeHost = "https://www.googleapis.com";

// A sign-in that hangs must not hold a blocking thread for long.
constexpr std::chrono::seconds kConnectTimeout{10};
// Set on each request separately. Finishing a sign-in sends two in a row, the code exchange and
// the userinfo fetch, so it may take up to twice this long.
constexpr std::chrono::seconds kTotalTimeout{30};

std::string client_file_path() {
#ifdef MORVANE_TESTING
  // The override is compiled into test builds only, and an empty variable counts as unset.
  if (const char* path = std::getenv("MORVANE_TEST_GOOGLE_OAUTH_FILE"); path != nullptr && path[0] != '\0')
    return path;
#endif
  return kGoogleOAuthClientFile;
}

// Test builds accept any path, since the file they name need not belong to root.
bool trusted_owner(const std::string& path) {
#ifdef MORVANE_TESTING
  (void)path;
  return true;
#else
  struct stat info {};
  // stat follows symbolic links, so the owner and mode tested are those of the target. A missing
  // file fails here too.
  if (::stat(path.c_str(), &info) != 0) return false;
  // Only the write bits of group and others matter: mode 0644 passes, 0664 does not.
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
#endif
}

// Every text that leaves here passes this: a peer may echo what was sent.
std::string redacted(std::string text, std::initializer_list<std::string_view> secrets) {
  // Each pass works on the result of the one before, so one text can be cleared of several
  // secrets.
  for (std::string_view secret : secrets) text = model::KeyRedaction(secret)(text);
  return text;
}

// The values travel in the request body, not the URL. The body is percent-encoded, so tokens and
// codes may contain characters such as '/' or '+'.
net::HttpRequest form_request(OutsideService service, const std::vector<std::pair<std::string, std::string>>& form) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoints::service_base_url(service);
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_url_encode_pairs(form);
  // Set for every form because each one holds a code, a token or the client secret.
  request.carries_credentials = true;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kTotalTimeout;
  return request;
}

// The reply of a 2xx status, or the failure text.
std::expected<std::string, std::string> google_oauth_send(net::HttpRequest request, std::string_view label) {
  auto reply = net::send_http_request(std::move(request), kReplyLimit);
  // A transport failure is passed on as it is; only a reply with a status outside 200 to 299 gets
  // the label and status added.
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status >= 200 && reply->status <= 299) return std::move(reply->body);
  // A body that cannot be decoded as text is treated as empty, which leaves a message with just
  // the label and the status.
  auto text = decode_text_body(std::move(reply->body));
  return std::unexpected(google_http_error(label, reply->status, text ? *text : std::string()));
}

// Lets a send failure through unchanged, so transport, status and decoding errors all reach the
// caller by one path and are redacted in one place.
template <class T>
std::expected<T, std::string> decoded(std::expected<std::string, std::string> body) {
  if (!body) return std::unexpected(std::move(body.error()));
  return json::decode_json_body<T>(std::move(*body));
}

}  // namespace

std::expected<GoogleOAuthClient, std::string> load_google_oauth_client() {
  // Every failed check returns this same text, so the caller cannot tell which one it was.
  const auto not_configured = std::unexpected(std::string(kGoogleSignInNotConfigured));
  const std::string path = client_file_path();
  if (!trusted_owner(path)) return not_configured;
  std::ifstream file(path);
  if (!file) return not_configured;
  std::stringstream text;
  text << file.rdbuf();
  // The false turns off exceptions: malformed text gives a discarded value, which is not an object
  // and so fails the next test.
  const auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (!value.is_object()) return not_configured;
  const auto id = value.find("clientId");
  const auto secret = value.find("clientSecret");
  // The types are tested first because get<std::string> throws on any other JSON type.
  if (id == value.end() || secret == value.end() || !id->is_string() || !secret->is_string()) return not_configured;
  GoogleOAuthClient client{id->get<std::string>(), secret->get<std::string>()};
  if (client.client_id.empty() || client.client_secret.empty()) return not_configured;
  return client;
}

// The redirect URI and verifier must be the ones the sign-in began with, as Google checks both
// against the authorization request. The client id is not redacted: it already appears in the URL
// the user opens.
std::expected<GoogleTokenResponse, std::string> google_oauth_exchange_code(const OAuthCodeExchange& exchange,
                                                                           std::string_view client_secret) {
  auto request = form_request(OutsideService::GoogleToken, {{"code", exchange.code},
                                                            {"client_id", exchange.client_id},
                                                            {"client_secret", std::string(client_secret)},
                                                            {"code_verifier", exchange.code_verifier},
                                                            {"redirect_uri", exchange.redirect_uri},
                                                            {"grant_type", "authorization_code"}});
  auto reply = decoded<GoogleTokenResponse>(google_oauth_send(std::move(request), "Google token exchange"));
  if (reply) return reply;
  return std::unexpected(redacted(std::move(reply.error()), {client_secret, exchange.code, exchange.code_verifier}));
}

// Google often leaves the refresh token out of this reply, so a caller must keep the old one when
// the field is empty.
std::expected<GoogleTokenResponse, std::string> google_oauth_refresh_token(const GoogleOAuthClient& client,
                                                                           std::string_view refresh_token) {
  auto request = form_request(OutsideService::GoogleToken, {{"client_id", client.client_id},
                                                            {"client_secret", client.client_secret},
                                                            {"refresh_token", std::string(refresh_token)},
                                                            {"grant_type", "refresh_token"}});
  auto reply = decoded<GoogleTokenResponse>(google_oauth_send(std::move(request), "Google token refresh"));
  if (reply) return reply;
  return std::unexpected(redacted(std::move(reply.error()), {client.client_secret, refresh_token}));
}

// Only the status decides the outcome; the body of a successful reply is dropped.
std::expected<void, std::string> google_oauth_revoke(std::string_view token) {
  auto request = form_request(OutsideService::GoogleRevocation, {{"token", std::string(token)}});
  auto reply = google_oauth_send(std::move(request), "Google token revoke");
  if (reply) return {};
  return std::unexpected(redacted(std::move(reply.error()), {token}));
}

// The token goes in a header, so this request is built here and not by form_request, with the same
// time limits.
std::expected<GoogleUserInfo, std::string> google_fetch_userinfo(std::string_view access_token) {
  net::HttpRequest request;
  request.url = endpoints::service_base_url(OutsideService::GoogleUserinfo);
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kTotalTimeout;
  auto reply = decoded<GoogleUserInfo>(google_oauth_send(std::move(request), "Google userinfo request"));
  if (reply) return reply;
  return std::unexpected(redacted(std::move(reply.error()), {access_token}));
}

std::expected<std::vector<std::string>, std::string> google_scope_profile_scopes(std::string_view service,
                                                                                 std::string_view scope_profile) {
  const auto url = [](std::string_view path) { return std::string(kScopeHost) + std::string(path); };
  // These three come first for both services; they let the userinfo request return the account's
  // id, email, name and picture.
  std::vector<std::string> scopes = {"openid", "email", "profile"};
  if (service == "google_drive") {
    if (scope_profile != "write" && scope_profile != "read")
      return std::unexpected(fmt::format(fmt::runtime(kUnsupportedScopeProfile), scope_profile, service));
    scopes.push_back(url("/auth/drive.readonly"));
    scopes.push_back(url("/auth/drive.metadata.readonly"));
    // Write access adds to the read scopes and does not replace them: "read" yields five scopes in
    // all, "write" seven.
    if (scope_profile == "write") {
      scopes.push_back(url("/auth/documents"));
      scopes.push_back(url("/auth/spreadsheets"));
    }
    return scopes;
  }
  if (service == "gmail") {
    // Gmail has the read profile only, so "write" is refused here although Drive accepts it.
    if (scope_profile != "read")
      return std::unexpected(fmt::format(fmt::runtime(kUnsupportedScopeProfile), scope_profile, service));
    scopes.push_back(url("/auth/gmail.readonly"));
    return scopes;
  }
  return std::unexpected(fmt::format(fmt::runtime(kUnsupportedGoogleService), service));
}

// Picks the most precise wording the body allows. For the label "Google token refresh", status 400
// and a body with error "invalid_grant" and description "Bad Request", the result is "Google token
// refresh failed: invalid_grant: Bad Request (HTTP 400)."
std::string google_http_error(std::string_view label, std::uint16_t status, std::string_view body) {
  const std::string_view text = trim_unicode_whitespace(body);
  if (text.empty()) return fmt::format("{} failed with HTTP {}.", label, status);
  const auto raw = [&] { return fmt::format("{} failed with HTTP {}: {}", label, status, text); };
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return raw();
  const auto error = value.find("error");
  // Some Google APIs send `error` as an object; that form, like a body that is not JSON, is shown
  // as raw text.
  if (error == value.end() || !error->is_string()) return raw();
  const auto description = value.find("error_description");
  if (description != value.end() && description->is_string() && !description->get<std::string>().empty())
    return fmt::format("{} failed: {}: {} (HTTP {}).", label, error->get<std::string>(),
                       description->get<std::string>(), status);
  return fmt::format("{} failed: {} (HTTP {}).", label, error->get<std::string>(), status);
}

}  // namespace morvane::connections
