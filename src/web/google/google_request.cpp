/*
 * Builds, sends and decodes authorized requests in layers: google_api_get makes a GET and gives it
 * to google_json_request, which parses the body that send_google_request returns. Callers with
 * another method or a body build their request with google_request and enter at
 * google_json_request. Failures come back as error strings at every layer.
 */
#include "web/google/google_request.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "model/transport/key_redaction.hpp"
#include "net/send_http_request.hpp"
#include "utils/form_url.hpp"
#include "utils/json/decode_json_body.hpp"
#include "web/http_response_helpers.hpp"

namespace morvane::web {

std::string google_url(endpoints::OutsideService api, std::string_view path, const QueryPairs& query) {
  std::string url = endpoints::service_base_url(api) + std::string(path);
  // No bare "?" is left when there are no pairs.
  if (!query.empty()) url += "?" + form_url_encode_pairs(query);
  return url;
}

net::HttpRequest google_request(std::string method, std::string url, std::string_view access_token) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Authorization", fmt::format("Bearer {}", access_token)});
  request.follow_redirects = false;
  request.carries_credentials = true;
  request.connect_timeout = std::chrono::seconds(10);
  request.total_timeout = std::chrono::seconds(60);
  return request;
}

std::expected<std::string, std::string> send_google_request(net::HttpRequest request, std::string_view access_token) {
  const model::KeyRedaction redact(access_token);
  auto reply = net::send_http_request(std::move(request), kGoogleReplyLimit);
  // Transport errors are redacted as well, since their text is passed on to the caller.
  if (!reply) return std::unexpected(redact(reply.error()));
  // Redacted before the quote is cut, which could leave the token's start behind.
  if (reply->status < 200 || reply->status > 299) reply->body = redact(reply->body);
  auto checked = error_for_http_status(std::move(*reply));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->body);
}

std::expected<nlohmann::json, std::string> google_json_request(net::HttpRequest request,
                                                               std::string_view access_token) {
  auto body = send_google_request(std::move(request), access_token);
  if (!body) return std::unexpected(std::move(body.error()));
  return morvane::json::decode_json_body<nlohmann::json>(std::move(*body));
}

std::expected<nlohmann::json, std::string> google_api_get(std::string_view access_token,
                                                          endpoints::OutsideService api, std::string_view path,
                                                          const QueryPairs& query) {
  // The token goes in twice, once for the header and once for redaction; both must be the same, or
  // the sent one would not be hidden in errors.
  return google_json_request(google_request("GET", google_url(api, path, query), access_token), access_token);
}

}  // namespace morvane::web
