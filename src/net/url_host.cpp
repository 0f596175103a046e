/*
 * Takes URLs apart and resolves references against a base with libcurl's URL API, reached through
 * a table of its functions. `parse_url` makes a handle and `url_part` reads one component from it;
 * `web_url_host` parses for itself because it words failures differently. Handles and component
 * strings are released through the library that made them. Schemes and hosts are handed out in
 * ASCII lower case. `resolve_url` is a single use of UrlResolver, which keeps its parsed base for
 * further references.
 */
#include "net/url_host.hpp"

#include <memory>
#include <optional>

#include "net/detail/curl_library.hpp"
#include "utils/text.hpp"

namespace morvane::net {
namespace {

// A parsed URL with the library that parsed it.
struct CurlUrlDeleter {
  // Not owned, so the library must outlive the handle. Keeping it in the deleter lets `url_part`
  // and `resolve` reach the library from the handle alone.
  const CurlLibrary* curl;
  void operator()(CURLU* url) const { curl->url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// With `flags` 0 libcurl refuses schemes it does not support; CURLU_NON_SUPPORT_SCHEME lets them
// through. Failures to load the library, to allocate a handle and to parse all come back as text.
std::expected<CurlUrl, std::string> parse_url(std::string_view url, unsigned flags) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(std::move(curl.error()));
  CurlUrl handle((*curl)->url(), CurlUrlDeleter{*curl});
  if (!handle) return std::unexpected(std::string((*curl)->url_strerror(CURLUE_OUT_OF_MEMORY)));
  // libcurl needs a terminating NUL, which a string_view does not promise.
  const std::string text(url);
  if (const CURLUcode set = (*curl)->url_set(handle.get(), CURLUPART_URL, text.c_str(), flags); set != CURLUE_OK)
    return std::unexpected(std::string((*curl)->url_strerror(set)));
  return handle;
}

// One part of a parsed URL; none when the URL lacks it.
std::expected<std::optional<std::string>, std::string> url_part(const CurlUrl& handle, CURLUPart what) {
  const CurlLibrary& curl = *handle.get_deleter().curl;
  char* part = nullptr;
  // Flags of 0 leave percent-encoding as it is and do not fill in a scheme's default port, so a
  // URL without a port reports CURLUE_NO_PORT.
  const CURLUcode got = curl.url_get(handle.get(), what, &part, 0);
  // These codes mean the part is absent, which is a success holding an empty optional, not an
  // error.
  if (got == CURLUE_NO_HOST || got == CURLUE_NO_USER || got == CURLUE_NO_PASSWORD || got == CURLUE_NO_OPTIONS ||
      got == CURLUE_NO_SCHEME || got == CURLUE_NO_PORT || got == CURLUE_NO_QUERY || got == CURLUE_NO_FRAGMENT)
    return std::nullopt;
  if (got != CURLUE_OK) return std::unexpected(std::string(curl.url_strerror(got)));
  // Copied first, because the buffer was allocated by libcurl and is given back with the library's
  // own free.
  std::string result(part);
  curl.free(part);
  return result;
}

// The URL Standard's name for a parser failure.
std::string_view whatwg_failure(CURLUcode code) {
  // Several codes share one phrase, and the default gives text to the rest, CURLUE_BAD_HOSTNAME
  // among them.
  switch (code) {
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_BAD_IPV6: case CURLUE_NO_ZONEID: return "invalid IPv6 address";
    case CURLUE_LACKS_IDN: return "invalid international domain name";
    case CURLUE_BAD_SCHEME: case CURLUE_NO_SCHEME: case CURLUE_MALFORMED_INPUT: case CURLUE_BAD_SLASHES:
      return "relative URL without a base";
    default: return "invalid domain character";
  }
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  // Without this, an empty label would pass as a number.
  if (text.empty()) return false;
  for (const char c : text)
    if (!pred(c)) return false;
  return true;
}

// A host whose last label is a number must be an IPv4 address; the parser
// left it as a name when it is not one ("1.2.3.256", "1.2.3.4.5").
bool ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so `1.2.3.` is judged by its last label `3`.
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (all_of(last, +digit)) return true;
  // A bare `0x` counts as a number too. Only lower-case hex is recognised, so the host must be
  // lowered before the call.
  return last.starts_with("0x") && (last.size() == 2 || all_of(last.substr(2), +hex));
}

bool dotted_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

// Repeats the steps of `parse_url` because `whatwg_failure` needs the error code, which
// `parse_url` has already turned into text. A URL without a host is not an error here: `host`
// stays empty.
std::expected<WebUrlHost, std::string> web_url_host(std::string_view url) {
  auto curl = curl_library();
  if (!curl) return std::unexpected(std::move(curl.error()));
  CurlUrl handle((*curl)->url(), CurlUrlDeleter{*curl});
  if (!handle) return std::unexpected(std::string((*curl)->url_strerror(CURLUE_OUT_OF_MEMORY)));
  const std::string text(url);
  if (const CURLUcode set = (*curl)->url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      set != CURLUE_OK)
    return std::unexpected(std::string(whatwg_failure(set)));
  WebUrlHost out;
  auto scheme = url_part(handle, CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  out.scheme = ascii_lower(scheme->value_or(""));
  char* host = nullptr;
  // CURLU_PUNYCODE asks for international names in their ASCII form. `url_part` passes no flags,
  // so the host is read directly.
  const CURLUcode got = (*curl)->url_get(handle.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE);
  if (got == CURLUE_OK) {
    out.host = ascii_lower(host);
    (*curl)->free(host);
  } else if (got == CURLUE_LACKS_IDN || got == CURLUE_BAD_HOSTNAME) {
    return std::unexpected(std::string(whatwg_failure(CURLUE_LACKS_IDN)));
  } else if (got != CURLUE_NO_HOST) {
    return std::unexpected(std::string(whatwg_failure(got)));
  }
  if (!out.host.starts_with('[') && ends_in_number(out.host) && !dotted_ipv4(out.host))
    return std::unexpected(std::string("invalid IPv4 address"));
  auto user = url_part(handle, CURLUPART_USER);
  if (!user) return std::unexpected(std::move(user.error()));
  auto password = url_part(handle, CURLUPART_PASSWORD);
  if (!password) return std::unexpected(std::move(password.error()));
  // An empty user name alone does not count, but a password does even when empty.
  out.has_credentials = (*user && !(*user)->empty()) || password->has_value();
  return out;
}

bool is_loopback_host(std::string_view host) {
  const std::string lower = ascii_lower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  return lower.starts_with("127.") && dotted_ipv4(lower);
}

// A URL that parses but has no host gives an empty string, not an error.
std::expected<std::string, std::string> url_host(std::string_view url, bool accept_any_scheme) {
  auto handle = parse_url(url, accept_any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto host = url_part(*handle, CURLUPART_HOST);
  if (!host) return std::unexpected(std::move(host.error()));
  return ascii_lower(host->value_or(""));
}

std::expected<UrlShape, std::string> url_shape(std::string_view url) {
  auto handle = parse_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!handle) return std::unexpected(std::move(handle.error()));
  UrlShape shape;
  auto scheme = url_part(*handle, CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  shape.scheme = ascii_lower(scheme->value_or(""));
  for (const CURLUPart what : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    auto part = url_part(*handle, what);
    if (!part) return std::unexpected(std::move(part.error()));
    // Presence is enough, even when the part is empty; `web_url_host` is narrower, as it ignores
    // an empty user name and does not look at options.
    if (part->has_value()) shape.has_user_info = true;
  }
  return shape;
}

// Parses the base on every call; for many references to one base, keep a UrlResolver.
std::expected<std::string, std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto resolver = UrlResolver::parse(base);
  if (!resolver) return std::unexpected(std::move(resolver.error()));
  auto resolved = resolver->resolve(reference);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->url);
}

struct UrlResolver::Base {
  CurlUrl handle;
};

std::expected<UrlResolver, std::string> UrlResolver::parse(std::string_view base) {
  auto handle = parse_url(base, CURLU_NON_SUPPORT_SCHEME);
  if (!handle) return std::unexpected(std::move(handle.error()));
  return UrlResolver(std::make_shared<const Base>(Base{std::move(*handle)}));
}

std::expected<UrlResolver::Resolved, std::string> UrlResolver::resolve(std::string_view reference) const {
  const CurlLibrary& curl = *base_->handle.get_deleter().curl;
  // Setting a URL on a handle that already holds one resolves it against the old and overwrites
  // it. Working on a duplicate keeps the base intact for the next call. With a base path of
  // `/a/b`, the reference `c` gives `/a/c`; an absolute reference replaces the base.
  CurlUrl handle(curl.url_dup(base_->handle.get()), CurlUrlDeleter{&curl});
  if (!handle) return std::unexpected(std::string(curl.url_strerror(CURLUE_OUT_OF_MEMORY)));
  const std::string text(reference);
  if (const CURLUcode set = curl.url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      set != CURLUE_OK)
    return std::unexpected(std::string(curl.url_strerror(set)));
  auto whole = url_part(handle, CURLUPART_URL);
  if (!whole) return std::unexpected(std::move(whole.error()));
  auto scheme = url_part(handle, CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  return Resolved{whole->value_or(""), ascii_lower(scheme->value_or(""))};
}

// A missing scheme or host becomes empty text and a missing path becomes `/`, while port and query
// are passed on as optionals, so their absence stays visible. The first part that cannot be read
// fails the whole call.
std::expected<UrlParts, std::string> url_parts(std::string_view url) {
  auto handle = parse_url(url, CURLU_NON_SUPPORT_SCHEME);
  if (!handle) return std::unexpected(std::move(handle.error()));
  UrlParts parts;
  auto scheme = url_part(*handle, CURLUPART_SCHEME);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  parts.scheme = ascii_lower(scheme->value_or(""));
  auto host = url_part(*handle, CURLUPART_HOST);
  if (!host) return std::unexpected(std::move(host.error()));
  parts.host = ascii_lower(host->value_or(""));
  auto port = url_part(*handle, CURLUPART_PORT);
  if (!port) return std::unexpected(std::move(port.error()));
  parts.port = std::move(*port);
  auto path = url_part(*handle, CURLUPART_PATH);
  if (!path) return std::unexpected(std::move(path.error()));
  parts.path = path->value_or("/");
  auto query = url_part(*handle, CURLUPART_QUERY);
  if (!query) return std::unexpected(std::move(query.error()));
  parts.query = std::move(*query);
  return parts;
}

}  // namespace morvane::net
