#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "net/http_types.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::net {

namespace detail {
struct Transfer;
class EngineCore;
class MultiDriver;
}  // namespace detail

// One request in flight. The head and the body chunks are taken in order,
// either by awaiting (the token wins with an HttpErrorKind::cancelled error)
// or by blocking. Dropping the exchange stops the transfer. The network
// permit handed to the engine is held until the transfer has ended. An
// exchange started with `start_blocking` is read with the blocking forms
// only, by one thread at a time.
class HttpExchange {
 public:
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  boost::asio::awaitable<std::expected<HttpHead, HttpError>> head(async::CancellationToken cancel);
  // The next piece of the body; nothing once the body has ended.
  boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk(
      async::CancellationToken cancel);

  // Blocking forms for threads that drive no asynchronous tasks.
  std::expected<HttpHead, HttpError> wait_head();
  std::expected<std::optional<std::string>, HttpError> wait_chunk();
  // The same, ending with an HttpErrorKind::cancelled error once `cancel` fires.
  std::expected<HttpHead, HttpError> wait_head(const async::CancellationToken& cancel);
  std::expected<std::optional<std::string>, HttpError> wait_chunk(const async::CancellationToken& cancel);

 private:
  friend class HttpEngine;
  HttpExchange(std::shared_ptr<detail::EngineCore> core, std::shared_ptr<detail::Transfer> transfer,
               std::shared_ptr<detail::MultiDriver> driver = nullptr, std::string origin = {});
  // Lets a transfer paused for its slow reader go on.
  void resume();
  std::shared_ptr<detail::EngineCore> core_;
  std::shared_ptr<detail::Transfer> transfer_;
  // Set for a blocking exchange: the driver its reader moves it on with.
  std::shared_ptr<detail::MultiDriver> driver_;
  std::string origin_;
};

// The one HTTP engine of the process: a libcurl multi handle driven by its
// own thread, OpenSSL with the system CA store, proxies from the environment
// unless a request turns them off. Every request needs a network permit, so
// the process-wide limit covers everything sent through here.
class HttpEngine {
 public:
  static HttpEngine& shared();

  // A request that cannot be sent safely (bad header, bad method) fails at
  // once with HttpErrorKind::invalid_request and nothing goes out.
  std::expected<std::unique_ptr<HttpExchange>, HttpError> start(HttpRequest request, NetworkPermit permit);
  // The same request for a reader that blocks: the transfer runs on the
  // thread that waits for it, inside `wait_head` and `wait_chunk`, which
  // spares the two thread hand-offs of `start`. Connections stay open between
  // such requests, whichever thread sends the next one to the same origin.
  std::expected<std::unique_ptr<HttpExchange>, HttpError> start_blocking(HttpRequest request, NetworkPermit permit);

#ifdef MORVANE_TESTING
  // Trusts the certificates of this PEM file besides the system store, for
  // loopback fakes with a CA made by the test. Empty path removes it.
  std::expected<void, std::string> set_extra_ca_file(const std::string& path);
#endif

 private:
  HttpEngine();
  // Made on first use: loading libcurl waits until something is sent.
  std::expected<std::shared_ptr<detail::EngineCore>, std::string> core();
  // A request that cannot be sent safely.
  static std::expected<void, HttpError> check(const HttpRequest& request);
  // The checked request as a transfer ready to be driven; `driver`, when
  // given, lends its easy handle.
  std::expected<std::shared_ptr<detail::Transfer>, HttpError> prepare(HttpRequest& request, NetworkPermit permit,
                                                                      const std::shared_ptr<detail::EngineCore>& core,
                                                                      detail::MultiDriver* driver = nullptr);
  std::shared_ptr<detail::EngineCore> core_;
};

}  // namespace morvane::net
