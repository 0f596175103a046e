/*
 * Answers lookups for HTTP messages: a header by name, the phrase for a status, and whether a
 * request may be redirected. Header names go through one comparison that ignores case, so the
 * lookup and the credential check agree on what counts as the same name. No state is kept, and the
 * views handed out point into the caller's headers or into static text.
 */
#include "net/http_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace morvane::net {

namespace {

// The sizes are compared first because std::equal takes no end for `b` and would read past a
// shorter one. The casts matter for bytes above 127: a negative argument to std::tolower is
// undefined.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Names match whole and without case. Adding one here turns redirects off for requests that carry
// it.
constexpr std::array<std::string_view, 6> credential_headers = {
    "authorization", "proxy-authorization", "x-api-key", "api-key", "x-goog-api-key", "cookie"};

}  // namespace

// The view is valid only while that entry of `headers` lives unchanged. A header with an empty
// value is still found, unlike a missing one.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string_view status_reason(std::uint16_t status) {
  struct Reason {
    std::uint16_t status;
    std::string_view text;
  };
  static constexpr Reason reasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& reason : reasons) {
    if (reason.status == status) return reason.text;
  }
  return {};
}

bool redirects_allowed(const HttpRequest& request) {
  if (!request.follow_redirects || request.carries_credentials) return false;
  return std::none_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& header) {
    return std::any_of(credential_headers.begin(), credential_headers.end(),
                       [&](std::string_view known) { return equal_ignoring_case(header.name, known); });
  });
}

}  // namespace morvane::net
