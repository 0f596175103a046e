#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::net {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
// In order; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

// First value of a header, names compared without case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

// One request for the engine. Every setting the engine honours is here, so
// that a caller's "client" is simply the defaults it fills in.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // A body shared with its writer, sent in place of `body` without a copy;
  // the transfer holds it until it ends.
  std::shared_ptr<const std::string> shared_body;
  // Zero means no limit of our own.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Time without a byte received (head or body) that ends the transfer;
  // time the reader holds it paused does not count.
  std::chrono::milliseconds idle_timeout{0};
  // Never honoured for a request that carries credentials (see below).
  bool follow_redirects = false;
  long max_redirects = 10;
  // Set by callers whose credentials travel in a header the engine does not
  // know; the usual credential headers are recognised on their own.
  bool carries_credentials = false;
  // Refuses plain http for the request and every redirect it follows.
  bool https_only = false;
  // Offers compressed bodies (gzip, deflate, brotli, zstd), decoded before
  // the reader sees them. Peers whose protocol names every header sent turn
  // it off.
  bool accept_compressed = true;
  // Guarded fetches turn this off and pin the addresses they approved.
  bool use_environment_proxy = true;
  // "host:port:address" entries that replace name resolution.
  std::vector<std::string> resolve;
  // Guarded fetches: when not empty, the request goes over a connection of
  // its own, and is aborted before anything is sent when that connection
  // reached an address outside this list (numeric form, IPv6 unbracketed).
  std::vector<std::string> approved_addresses;
};

// The body the request sends.
inline std::string_view sent_body(const HttpRequest& request) {
  return request.shared_body ? std::string_view(*request.shared_body) : std::string_view(request.body);
}

// The standard reason phrase of a status ("Not Found"); empty when unknown.
std::string_view status_reason(std::uint16_t status);

// Whether the request may follow redirects: only when asked for and no
// credential travels with it.
bool redirects_allowed(const HttpRequest& request);

enum class HttpErrorKind {
  invalid_request,  // refused before anything was sent
  resolve,          // name resolution of host or proxy
  connect,          // TCP connection or proxy tunnel
  tls,              // TLS handshake or certificate check
  connect_timeout,  // the connection did not stand up in time
  timeout,          // the total time ran out after the connection stood
  send,             // writing the request failed
  receive,          // reading the answer failed or it ended early
  redirect,         // too many redirects
  cancelled,        // the caller's token fired
  other,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;

  // Failing to establish the connection, as opposed to failing on one that stood.
  bool is_connect_error() const noexcept {
    return kind == HttpErrorKind::resolve || kind == HttpErrorKind::connect || kind == HttpErrorKind::tls ||
           kind == HttpErrorKind::connect_timeout;
  }
};

// What arrived before the body.
struct HttpHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
  // The final URL, after redirects that were followed.
  std::string url;
};

}  // namespace morvane::net
