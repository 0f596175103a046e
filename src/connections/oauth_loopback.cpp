/*
 * Waits on a loopback port for the browser's redirect at the end of a sign-in and records the
 * result in the shared session table. The listener starts a coroutine that polls for a connection
 * while the session is still waiting, reads one request head and passes it to
 * oauth_loopback_respond. That function takes the query apart, settles the session under the
 * table's mutex and returns the page, which the coroutine then sends. The session is settled
 * before the reply goes out, so a browser that has gone away does not lose the result.
 */
#include "connections/oauth_loopback.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/url_host.hpp"
#include "utils/async/panic.hpp"
#include "utils/form_url.hpp"
#include "utils/utf8.hpp"

namespace morvane::connections {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Acceptor = asio::basic_socket_acceptor<tcp, LoopbackExecutor>;
using Socket = asio::basic_stream_socket<tcp, LoopbackExecutor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         LoopbackExecutor>;

// Both the buffer size and the limit for the whole head: after 4000 bytes, the next read has room
// for 96.
constexpr std::size_t kRequestBytes = 4096;
// The longest pause between two looks at the session, so a cancelled sign-in frees the port soon
// after.
constexpr std::chrono::milliseconds kAcceptPause{150};

bool session_waiting(OAuthSessionTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  const auto found = table.sessions.find(id);
  if (found == table.sessions.end()) return false;
  return found->second.status == OAuthSessionState::Pending &&
         found->second.deadline >= std::chrono::steady_clock::now();
}

// Searches everything received so far, not just the last piece, so a blank line split across two
// reads is still found.
bool head_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// The request head, read until its blank line, the byte limit or the peer's
// end; none when the wait ran out or the read failed before any byte.
asio::awaitable<std::optional<std::string>> read_request_head(const std::shared_ptr<Socket>& socket,
                                                              Timer& timer) {
  timer.expires_after(kLoopbackRequestWait);
  // The handler keeps its own share of the socket, so the socket is still there when the wait
  // ends. Cancelling it makes the pending read finish with an error, which ends the loop below
  // without a result.
  timer.async_wait([socket](const boost::system::error_code& error) {
    if (!error) {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  });
  std::string bytes;
  std::optional<std::string> result;
  for (;;) {
    char buffer[kRequestBytes];
    boost::system::error_code error;
    const std::size_t room = kRequestBytes - bytes.size();
    const std::size_t n = co_await socket->async_read_some(asio::buffer(buffer, room),
                                                           asio::redirect_error(asio::use_awaitable, error));
    bytes.append(buffer, n);
    // The peer's end counts as a result even when nothing was sent. The empty text then becomes an
    // invalid_request failure in request_target.
    if (error == asio::error::eof) {
      result = std::move(bytes);
      break;
    }
    // Any other error drops the bytes read so far.
    if (error) break;
    if (bytes.size() >= kRequestBytes || head_complete(bytes)) {
      result = std::move(bytes);
      break;
    }
  }
  timer.cancel();
  co_return result;
}

// Holds the acceptor by value, so every way out of the coroutine closes the port.
asio::awaitable<void> loopback_task(std::shared_ptr<OAuthSessionTable> table, std::string id, Acceptor acceptor) {
  Timer timer(acceptor.get_executor());
  boost::system::error_code error;
  acceptor.non_blocking(true, error);
  if (error) co_return;
  for (;;) {
    if (!session_waiting(*table, id)) co_return;
    auto socket = std::make_shared<Socket>(acceptor.get_executor());
    // The acceptor is non-blocking, so this returns at once when nobody has connected. That lets
    // the loop check the session again instead of sitting in an accept.
    acceptor.accept(*socket, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      timer.expires_after(kAcceptPause);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
      continue;
    }
    if (error) co_return;
    socket->non_blocking(false, error);
    const auto request = co_await read_request_head(socket, timer);
    // No request head arrived, so the session is left as it was and the listener ends.
    if (!request) co_return;
    const std::string reply = oauth_loopback_respond(*table, id, decode_utf8_lossy(*request));
    co_await asio::async_write(*socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, error));
    socket->shutdown(tcp::socket::shutdown_both, error);
    co_return;
  }
}

// asio::detached discards an exception that leaves the coroutine, so it has to be caught and
// reported here.
asio::awaitable<void> guarded_loopback_task(std::shared_ptr<OAuthSessionTable> table, std::string id,
                                            Acceptor acceptor) {
  try {
    co_await loopback_task(std::move(table), std::move(id), std::move(acceptor));
  } catch (...) {
    (void)async::report_exception(std::current_exception(), std::source_location::current());
  }
}

std::string http_page(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Takes the second field of the first line: "GET /?code=abc&state=xyz HTTP/1.1" gives
// "/?code=abc&state=xyz". A line with fewer than two fields gives a target that carries an error,
// so it runs through the same failure path as a refused sign-in.
std::string request_target(std::string_view request) {
  const auto end = request.find('\n');
  std::string_view line = request.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  if (fields.size() < 2) return "/?error=invalid_request";
  return std::string(fields[1]);
}

}  // namespace

void oauth_loopback_listener(std::shared_ptr<OAuthSessionTable> table, std::string session_id, Acceptor acceptor) {
  // Copied out first, because the acceptor is moved from in the call below and the order of
  // argument evaluation is not fixed.
  const auto executor = acceptor.get_executor();
  asio::co_spawn(executor, guarded_loopback_task(std::move(table), std::move(session_id), std::move(acceptor)),
                 asio::detached);
}

// A target that does not form a URL gets the invalid page and leaves the session pending. In every
// other case the browser sees the same "received" page, even when a failure was recorded.
std::string oauth_loopback_respond(OAuthSessionTable& table, const std::string& session_id, std::string_view request) {
  const auto url = net::url_parts(fmt::format("http://127.0.0.1{}", request_target(request)));
  if (!url) return http_page(kInvalidCallbackPage);
  std::optional<std::string> code, state, error;
  for (auto& [key, value] : form_url_decode_pairs(url->query.value_or(""))) {
    // The first value of a repeated key wins.
    if (key == "code" && !code) code = std::move(value);
    else if (key == "state" && !state) state = std::move(value);
    else if (key == "error" && !error) error = std::move(value);
  }
  {
    std::lock_guard lock(table.mutex);
    const auto found = table.sessions.find(session_id);
    // A session cancelled or expired meanwhile keeps its state.
    if (found != table.sessions.end() && found->second.status == OAuthSessionState::Pending) {
      auto& session = found->second;
      // An error outranks a code sent with it: error=access_denied is stored as "Authorization
      // failed: access_denied". Without an error, both code and state must be there, and a code
      // alone fails too.
      if (error) {
        session.status = OAuthSessionState::Failed;
        session.failure = fmt::format(fmt::runtime(kAuthorizationFailed), *error);
      } else if (!code || !state) {
        session.status = OAuthSessionState::Failed;
        session.failure = std::string(kCallbackWithoutCode);
      } else {
        session.status = OAuthSessionState::Authorized;
        session.code = std::move(*code);
        session.returned_state = std::move(*state);
      }
    }
  }
  return http_page(kConnectionReceivedPage);
}

}  // namespace morvane::connections
