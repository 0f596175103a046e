/*
 * Carries one HTTP request from permit to finished response on the calling thread. The order is
 * fixed: permit, exchange, head, then chunks until the body ends or the limit is met. The permit
 * moves into the engine along with the request, and leaving the function drops the exchange, which
 * stops a transfer that has not ended.
 */
#include "net/send_http_request.hpp"

#include "net/http_engine.hpp"
#include "net/detail/transfer.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::net {

namespace {

// A null `cancel` means the call cannot be cancelled: the permit wait gets a default token and the
// exchange is read with the forms that take none.
std::expected<HttpResponse, std::string> send(HttpRequest request, std::uint64_t byte_limit,
                                              const async::CancellationToken* cancel) {
  async::assert_not_io_thread("send_http_request");
  auto permit = network_semaphore().acquire(cancel ? *cancel : async::CancellationToken());
  if (!permit) return std::unexpected(detail::cancelled_error().message);
  auto exchange = HttpEngine::shared().start_blocking(std::move(request), std::move(*permit));
  if (!exchange) return std::unexpected(exchange.error().message);
  auto head = cancel ? (*exchange)->wait_head(*cancel) : (*exchange)->wait_head();
  if (!head) return std::unexpected(head.error().message);
  HttpResponse response{head->status, std::move(head->headers), std::move(head->url), {}};
  for (;;) {
    auto chunk = cancel ? (*exchange)->wait_chunk(*cancel) : (*exchange)->wait_chunk();
    // A failure midway discards the part of the body already gathered.
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    if (response.body.size() >= byte_limit) break;
    // Cannot wrap, since the check above leaves the body shorter than the limit. With a limit of
    // 10 and chunks of 6 bytes, the first is taken whole, the second is cut to the 4 bytes of
    // room, and a third ends the loop.
    const std::uint64_t room = byte_limit - response.body.size();
    response.body.append(**chunk, 0, static_cast<std::size_t>(std::min<std::uint64_t>(room, (*chunk)->size())));
  }
  return response;
}

}  // namespace

std::expected<HttpResponse, std::string> send_http_request(HttpRequest request, std::uint64_t byte_limit) {
  return send(std::move(request), byte_limit, nullptr);
}

std::expected<HttpResponse, std::string> send_http_request(HttpRequest request, std::uint64_t byte_limit,
                                                           const async::CancellationToken& cancel) {
  return send(std::move(request), byte_limit, &cancel);
}

}  // namespace morvane::net
