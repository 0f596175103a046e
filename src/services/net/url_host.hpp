#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::net {

// The host of a URL lower-cased, as URL parsers normalise it; empty when the
// URL names none. The error is the URL parser's message. `accept_any_scheme`
// also parses schemes the HTTP client does not speak.
std::expected<std::string, std::string> url_host(std::string_view url, bool accept_any_scheme = false);

}  // namespace morvane::net
