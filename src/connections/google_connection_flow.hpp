#pragma once

// Connecting a Google account for the Gmail and Google Drive tools: the
// authorization code flow with PKCE (S256) and a redirect to a listener on
// 127.0.0.1. Begin, poll and cancel block: run them on the blocking pool.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "connections/internal_tool_connection.hpp"
#include "connections/internal_tool_service.hpp"
#include "utils/json/record.hpp"

namespace morvane::connections {

inline constexpr std::string_view kSessionExpired = "Authorization session expired.";
inline constexpr std::string_view kStateMismatch = "OAuth state validation failed.";
// How long a sign-in waits for the browser.
inline constexpr std::chrono::seconds kSignInLifetime{300};

struct InternalToolConnectionStartInput {
  std::string provider;
  std::string service;
  std::string scope_profile;
};

inline auto json_record(json::Of<InternalToolConnectionStartInput>) {
  using R = InternalToolConnectionStartInput;
  return json::record<R>("InternalToolConnectionStartInput", json::field(&R::provider, "provider"),
                         json::field(&R::service, "service"), json::field(&R::scope_profile, "scopeProfile"));
}

struct InternalToolConnectionStart {
  std::string auth_session_id;
  std::string authorization_url;
  std::string expires_at;
};

inline auto json_record(json::Of<InternalToolConnectionStart>) {
  using R = InternalToolConnectionStart;
  return json::record<R>("InternalToolConnectionStart", json::field(&R::auth_session_id, "authSessionId"),
                         json::field(&R::authorization_url, "authorizationUrl"),
                         json::field(&R::expires_at, "expiresAt"));
}

struct InternalToolConnectionPoll {
  std::string auth_session_id;
  std::string status;  // "pending", "error", "cancelled", "completed" or "connected"
  std::optional<InternalToolConnectionRecord> connection;
  std::optional<std::string> error;
};

inline auto json_record(json::Of<InternalToolConnectionPoll>) {
  using R = InternalToolConnectionPoll;
  return json::record<R>("InternalToolConnectionPoll", json::field(&R::auth_session_id, "authSessionId"),
                         json::field(&R::status, "status"), json::field(&R::connection, "connection"),
                         json::field(&R::error, "error"));
}

// Opens the session's listener on `io` (loopback, a port of the system's
// choice) and gives the URL the user opens.
std::expected<InternalToolConnectionStart, std::string> begin_google_connection(
    const InternalToolService& service, boost::asio::io_context& io, const InternalToolConnectionStartInput& input);

// The first poll after the redirect exchanges the code, stores the row and
// the tokens and answers "connected"; later polls answer "completed".
std::expected<InternalToolConnectionPoll, std::string> poll_google_connection(const InternalToolService& service,
                                                                              const std::string& session_id);

std::expected<void, std::string> cancel_google_connection(OAuthSessionTable& table, const std::string& session_id);

}  // namespace morvane::connections
