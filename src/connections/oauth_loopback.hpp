#pragma once

// The one-connection listener on 127.0.0.1 that receives Google's redirect
// of a sign-in, records the code (or the failure) in the session and answers
// the browser with a small page.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "connections/oauth_sessions.hpp"

namespace morvane::connections {

inline constexpr std::string_view kInvalidCallbackPage =
    "<html><body><h2>Invalid callback</h2><p>Return to the app and try again.</p></body></html>";
inline constexpr std::string_view kConnectionReceivedPage =
    "<html><body><h2>Connection received</h2><p>You can close this window and return to the app.</p></body></html>";
inline constexpr std::string_view kAuthorizationFailed = "Authorization failed: {}";
inline constexpr std::string_view kCallbackWithoutCode = "Authorization callback did not include a code.";

// How long an accepted connection may take to send its request head.
inline constexpr std::chrono::seconds kLoopbackRequestWait{10};

using LoopbackExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;

// Starts the listener task on the acceptor's strand and returns at once. The
// task ends when the session is gone, past its deadline or no longer
// pending, and after its one connection; it always closes the acceptor.
void oauth_loopback_listener(std::shared_ptr<OAuthSessionTable> table, std::string session_id,
                             boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, LoopbackExecutor> acceptor);

// The HTTP reply to the request text, after recording its outcome in a
// session that is still pending.
std::string oauth_loopback_respond(OAuthSessionTable& table, const std::string& session_id, std::string_view request);

}  // namespace morvane::connections
