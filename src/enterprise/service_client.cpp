/*
 * Performs one POST to the enterprise service and reduces every outcome to a body text or an error
 * text. post_service_json fixes the content type and passes on to post_service_body, which builds
 * the request, sends it with or without a cancellation token, and gives the answer to
 * read_service_response. Error texts from the transport and from the service both go through
 * redaction before they leave; a successful body is returned untouched, since it may hold the very
 * tokens the caller asked for. No state is kept between calls.
 */
#include "enterprise/service_client.hpp"

#include <utility>

#include <fmt/format.h>

#include "enterprise/enterprise_texts.hpp"
#include "enterprise/service_records.hpp"
#include "model/transport/key_redaction.hpp"
#include "net/service_endpoints.hpp"
#include "utils/body.hpp"
#include "utils/json/codec.hpp"

namespace morvane::enterprise {
namespace {

// A status with no known reason still gives a readable text: 599 without one becomes "599 <unknown
// status code>".
std::string status_text(std::uint16_t status) {
  const auto reason = net::status_reason(status);
  if (reason.empty()) return fmt::format("{} <unknown status code>", status);
  return fmt::format("{} {}", status, reason);
}

// The bearer is handled apart from the secrets, so callers need not list it among them.
std::string redacted(std::string text, const std::optional<std::string>& bearer,
                     const std::vector<std::string>& secrets) {
  if (bearer && !bearer->empty()) text = model::KeyRedaction(*bearer)(text);
  return redact_service_secrets(std::move(text), secrets);
}

}  // namespace

std::string redact_service_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Each pass works on the output of the one before. Empty secrets are skipped, as there is
  // nothing to look for.
  for (const auto& secret : secrets)
    if (!secret.empty()) text = model::KeyRedaction(secret)(text);
  return text;
}

ServiceClient default_service_client() {
  // Paths are appended by plain concatenation, so a base that kept its slash would double the one
  // a path starts with.
  std::string base = endpoints::service_base_url(endpoints::OutsideService::Enterprise);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return ServiceClient{.base_url = std::move(base)};
}

std::optional<std::string> service_request_id(const net::HttpHeaders& headers) {
  const auto value = net::find_header(headers, "x-request-id");
  if (!value) return std::nullopt;
  // One byte outside the range, such as a line break or 0x7f, discards the whole id; the id ends
  // up in error texts, where a cleaned-up part of it would mislead.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view id = *value;
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.remove_suffix(1);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::expected<std::string, std::string> read_service_response(const net::HttpResponse& response) {
  const auto request_id = service_request_id(response.headers);
  auto text = decode_text_body(response.body);
  // Decoding comes before the status check, so a body that is not readable text is an error even
  // with a 2xx status.
  if (!text) return std::unexpected(fmt::format(fmt::runtime(kCouldNotRead), text.error()));
  if (response.status >= 200 && response.status <= 299) return std::move(*text);
  const std::string suffix = request_id ? fmt::format(fmt::runtime(kRequestIdSuffix), *request_id) : std::string();
  // The service's own message is preferred; a body that does not parse as its error record, such
  // as an HTML page from a proxy, falls through to the status line. The error's code is not shown.
  if (auto error = json::from_json_text<BackendErrorResponse>(*text)) return std::unexpected(error->message + suffix);
  return std::unexpected(fmt::format(fmt::runtime(kServiceReturned), status_text(response.status), suffix));
}

std::expected<std::string, std::string> post_service_json(const ServiceClient& client, std::string_view path,
                                                          const std::optional<std::string>& bearer,
                                                          std::string body,
                                                          const std::vector<std::string>& secrets) {
  return post_service_body(client, path, bearer, "application/json", std::move(body), secrets);
}

std::expected<std::string, std::string> post_service_body(const ServiceClient& client, std::string_view path,
                                                          const std::optional<std::string>& bearer,
                                                          std::string content_type, std::string body,
                                                          const std::vector<std::string>& secrets) {
  net::HttpRequest request;
  request.method = "POST";
  // Nothing is inserted between the two parts, so the path has to bring its leading slash.
  request.url = client.base_url + std::string(path);
  if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
  request.headers.push_back({"Content-Type", std::move(content_type)});
  request.body = std::move(body);
  request.total_timeout = client.timeout;
  // Tokens travel in the body of the unauthenticated endpoints too.
  request.carries_credentials = true;
  // The token is dereferenced only where it is present; without one, the timeout set above still
  // bounds the exchange.
  auto response = client.cancel ? net::send_http_request(std::move(request), kServiceBodyLimit, *client.cancel)
                                : net::send_http_request(std::move(request), kServiceBodyLimit);
  if (!response)
    return std::unexpected(redacted(fmt::format(fmt::runtime(kCouldNotReach), response.error()), bearer, secrets));
  auto text = read_service_response(*response);
  if (!text) return std::unexpected(redacted(std::move(text.error()), bearer, secrets));
  return text;
}

}  // namespace morvane::enterprise
