#pragma once

#include <expected>
#include <string>

#include "net/send_http_request.hpp"

namespace morvane::web {

// A 2xx response unchanged; any other status fails with "HTTP {}: {}", the
// status and the first 1,000 characters of the body (invalid UTF-8 shown as
// U+FFFD).
std::expected<net::HttpResponse, std::string> error_for_http_status(net::HttpResponse response);

}  // namespace morvane::web
