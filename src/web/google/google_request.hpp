#pragma once

// How every Google API request of the tools is made and sent: one request
// per client, the bearer token, bounded time, no redirect (the token would
// travel with it), and replies whose error quote never shows the token.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/http_types.hpp"
#include "net/service_endpoints.hpp"
#include "utils/percent_encode.hpp"

namespace morvane::web {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::uint64_t kGoogleReplyLimit = 16 * 1024 * 1024;

// The API's base URL, the path as given (already encoded) and the query pairs
// form-encoded in their order; an empty value is still written ("q=").
std::string google_url(endpoints::OutsideService api, std::string_view path, const QueryPairs& query = {});

// GET unless a method is given; "Authorization: Bearer {token}", 10 s to
// connect, 60 s in all, redirects never followed.
net::HttpRequest google_request(std::string method, std::string url, std::string_view access_token);

// Sends within the 16 MiB reply limit; a status outside 2xx fails with
// "HTTP {}: {}" (the token redacted from the quoted body). Returns the body.
std::expected<std::string, std::string> send_google_request(net::HttpRequest request, std::string_view access_token);

// send_google_request, then the body as one JSON value.
std::expected<nlohmann::json, std::string> google_json_request(net::HttpRequest request,
                                                               std::string_view access_token);

// One GET of path and query on the API, its reply as one JSON value.
std::expected<nlohmann::json, std::string> google_api_get(std::string_view access_token,
                                                          endpoints::OutsideService api, std::string_view path,
                                                          const QueryPairs& query);

}  // namespace morvane::web
