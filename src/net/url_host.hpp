#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::net {

// The host of a URL lower-cased, as URL parsers normalise it; empty when the
// URL names none. The error is the URL parser's message. `accept_any_scheme`
// also parses schemes the HTTP client does not speak.
std::expected<std::string, std::string> url_host(std::string_view url, bool accept_any_scheme = false);

// The scheme of a URL (lower case) and whether it carries a user name,
// password or login options, parsed whatever the scheme. The error is the
// URL parser's message.
struct UrlShape {
  std::string scheme;
  bool has_user_info = false;
};
std::expected<UrlShape, std::string> url_shape(std::string_view url);

}  // namespace morvane::net
