#include "net/send_http_request.hpp"

#include "net/http_engine.hpp"
#include "net/network_runtime.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::net {

std::expected<HttpResponse, std::string> send_http_request(HttpRequest request, std::uint64_t byte_limit) {
  async::assert_not_io_thread("send_http_request");
  auto permit = network_semaphore().acquire(async::CancellationToken());
  auto exchange = HttpEngine::shared().start_blocking(std::move(request), std::move(*permit));
  if (!exchange) return std::unexpected(exchange.error().message);
  auto head = (*exchange)->wait_head();
  if (!head) return std::unexpected(head.error().message);
  HttpResponse response{head->status, std::move(head->headers), std::move(head->url), {}};
  for (;;) {
    auto chunk = (*exchange)->wait_chunk();
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    if (response.body.size() >= byte_limit) break;
    const std::uint64_t room = byte_limit - response.body.size();
    response.body.append(**chunk, 0, static_cast<std::size_t>(std::min<std::uint64_t>(room, (*chunk)->size())));
  }
  return response;
}

}  // namespace morvane::net
