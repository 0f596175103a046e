#pragma once

#include <expected>
#include <memory>
#include <optional>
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

// The parts of a URL (any scheme) as the parser normalises them: scheme
// and host lower-cased, the port only when the URL names one, the query
// without "?" and still encoded. The error is the URL parser's message.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  std::optional<std::string> query;
};
std::expected<UrlParts, std::string> url_parts(std::string_view url);

// A URL checked the way the URL Standard parses one: the scheme and host
// lower-cased, IPv4 forms normalised to dotted decimal ("127.1" is
// "127.0.0.1"), IPv6 hosts kept in brackets. A failure is named by the
// Standard's terms: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character" or "relative URL without a base".
struct WebUrlHost {
  std::string scheme;
  std::string host;  // empty when the URL names none
  bool has_credentials = false;  // a user name or a password
};
std::expected<WebUrlHost, std::string> web_url_host(std::string_view url);

// "localhost" (any case), 127.0.0.0/8 in dotted form, or "[::1]", as
// `web_url_host` gives them.
bool is_loopback_host(std::string_view host);

// `reference` (absolute or relative) resolved against `base`, serialised
// by the parser ("http://a.test" gains its "/"). The error is the parser's.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference);

// A base URL parsed once, for resolving the many references of one page.
class UrlResolver {
 public:
  // The error is the parser's message.
  static std::expected<UrlResolver, std::string> parse(std::string_view base);

  struct Resolved {
    std::string url;     // serialised
    std::string scheme;  // lower case
  };
  // Any scheme is taken; the error is the parser's message.
  std::expected<Resolved, std::string> resolve(std::string_view reference) const;

 private:
  struct Base;
  explicit UrlResolver(std::shared_ptr<const Base> base) : base_(std::move(base)) {}
  std::shared_ptr<const Base> base_;
};

}  // namespace morvane::net
