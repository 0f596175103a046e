/*
 * Passes 2xx responses through as they came and turns other statuses into error text, decoding the
 * body first so the quote is cut between characters.
 */
#include "web/http_response_helpers.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace morvane::web {

std::expected<net::HttpResponse, std::string> error_for_http_status(net::HttpResponse response) {
  if (response.status >= 200 && response.status <= 299) return response;
  const std::string text = decode_utf8_lossy(response.body);
  return std::unexpected(fmt::format("HTTP {}: {}", response.status, cut_to_scalars(text, 1000)));
}

}  // namespace morvane::web
