#pragma once

// The one envelope of every exchange with the enterprise service: a POST of
// JSON under the base URL, a bearer credential where the endpoint needs one,
// and one reader that turns each outcome into the body text or one error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/send_http_request.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::enterprise {

inline constexpr std::uint64_t kServiceBodyLimit = 16ull * 1024 * 1024;

struct ServiceClient {
  std::string base_url;  // never ending in "/"
  std::chrono::milliseconds timeout{30'000};  // bounds each whole exchange
  // Ends an exchange at once when fired (the program quitting).
  std::optional<async::CancellationToken> cancel;
};

// The base URL of the endpoint table, every trailing "/" removed.
ServiceClient default_service_client();

// One exchange: the body of a 2xx answer as text, or the error text. The
// credential and every text in `secrets` are written "[redacted]" wherever a
// peer echoes them into an error text.
std::expected<std::string, std::string> post_service_json(const ServiceClient& client, std::string_view path,
                                                          const std::optional<std::string>& bearer,
                                                          std::string body,
                                                          const std::vector<std::string>& secrets = {});

// The same exchange with a body of another content type (a form).
std::expected<std::string, std::string> post_service_body(const ServiceClient& client, std::string_view path,
                                                          const std::optional<std::string>& bearer,
                                                          std::string content_type, std::string body,
                                                          const std::vector<std::string>& secrets = {});

// `text` with every one of `secrets` written "[redacted]".
std::string redact_service_secrets(std::string text, const std::vector<std::string>& secrets);

// The reader of one answer: the body text of a 2xx, else the service's
// message or "Morvane enterprise service returned {}{}", with the request id.
std::expected<std::string, std::string> read_service_response(const net::HttpResponse& response);

// The request id an answer names: "x-request-id" of visible ASCII and tabs,
// trimmed; nothing when empty or holding another byte.
std::optional<std::string> service_request_id(const net::HttpHeaders& headers);

}  // namespace morvane::enterprise
