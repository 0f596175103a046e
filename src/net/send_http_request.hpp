#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "net/http_types.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::net {

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string url;
  // At most the caller's byte limit; nothing says whether it was cut.
  std::string body;
};

// Sends one request and blocks until its body has been read up to
// `byte_limit` bytes (the rest is neither read nor kept). Waits for a network
// permit first, without a time limit. Any status is a result; failures are
// the engine's error texts. Never call it from an io thread.
std::expected<HttpResponse, std::string> send_http_request(HttpRequest request, std::uint64_t byte_limit);
// The same, ended by `cancel` at any point (the permit wait included): the
// transfer is dropped and the engine's cancelled text returned.
std::expected<HttpResponse, std::string> send_http_request(HttpRequest request, std::uint64_t byte_limit,
                                                           const async::CancellationToken& cancel);

}  // namespace morvane::net
