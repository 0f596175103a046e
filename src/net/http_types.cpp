#include "net/http_types.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace morvane::net {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr std::array<std::string_view, 6> credential_headers = {
    "authorization", "proxy-authorization", "x-api-key", "api-key", "x-goog-api-key", "cookie"};

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equal_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool redirects_allowed(const HttpRequest& request) {
  if (!request.follow_redirects || request.carries_credentials) return false;
  return std::none_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& header) {
    return std::any_of(credential_headers.begin(), credential_headers.end(),
                       [&](std::string_view known) { return equal_ignoring_case(header.name, known); });
  });
}

}  // namespace morvane::net
