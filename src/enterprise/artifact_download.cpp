/*
 * Downloads an archive over HTTPS and hands back its bytes if they came from the expected origin
 * and have the expected size. download_artifact_archive checks the address before the request and
 * the final address after redirects, both through validate_download_origin. It does not look at
 * the digest: digest_matches is a separate step for the caller.
 */
#include "enterprise/artifact_download.hpp"

#include <chrono>

#include <fmt/format.h>

#include "net/send_http_request.hpp"
#include "net/url_host.hpp"
#include "utils/text.hpp"

namespace morvane::enterprise {
namespace {

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::expected<Origin, std::string> origin_of(std::string_view url) {
  auto parts = net::url_parts(url);
  if (!parts) return std::unexpected(std::move(parts.error()));
  std::string port = parts->port.value_or(parts->scheme == "https" ? "443" : parts->scheme == "http" ? "80" : "");
  return Origin{parts->scheme, parts->host, std::move(port)};
}

std::unexpected<std::string> refused() { return std::unexpected(std::string(kDownloadOriginRefused)); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::expected<void, std::string> validate_download_origin(std::string_view url, std::string_view reference) {
  auto shape = net::url_shape(url);
  auto own = origin_of(url);
  auto signed_origin = origin_of(reference);
  // An address that cannot be parsed gets the same refusal as a foreign origin.
  if (!shape || !own || !signed_origin) return refused();
  if (own->scheme != "https" || shape->has_user_info || *own != *signed_origin) return refused();
  return {};
}

std::expected<std::string, std::string> download_artifact_archive(std::string_view label, std::string_view url,
                                                                  std::int64_t expected_size,
                                                                  const std::optional<async::CancellationToken>& cancel) {
  // Must come before the casts to unsigned below, where a negative size would turn into a huge
  // one.
  if (expected_size < 0) return std::unexpected(std::string(kArchiveSizeInvalid));
  // Parsed first so that a malformed address is reported with its reason; the origin check would
  // give just the general refusal.
  if (auto parsed = net::url_parts(url); !parsed)
    return std::unexpected(fmt::format(fmt::runtime(kDownloadUrlInvalid), label, parsed.error()));
  // Compared with itself, the origin is bound to match, so this tests the scheme and the absence
  // of user information.
  if (auto allowed = validate_download_origin(url, url); !allowed) return std::unexpected(std::move(allowed.error()));

  net::HttpRequest request;
  request.url = std::string(url);
  // Followed so that where the archive finally came from can be checked
  // below, with the one text for every origin change.
  request.follow_redirects = true;
  // Archives are checked by digest; a compressed transfer only costs work.
  request.accept_compressed = false;
  request.connect_timeout = std::chrono::seconds(30);
  request.idle_timeout = std::chrono::seconds(120);
  // One byte over the expected size: for 1000 the limit is 1001, so a body that is too long can be
  // told from one that fits.
  const auto limit = static_cast<std::uint64_t>(expected_size) + 1;
  auto response = cancel ? net::send_http_request(std::move(request), limit, *cancel)
                         : net::send_http_request(std::move(request), limit);
  if (!response) return std::unexpected(fmt::format(fmt::runtime(kDownloadFailed), label, response.error()));
  // Comes before the status check, so an error page from another origin is reported as a change of
  // origin. An empty response URL stands for the requested one.
  if (auto kept = validate_download_origin(url, response->url.empty() ? url : response->url); !kept)
    return std::unexpected(std::move(kept.error()));
  if (response->status < 200 || response->status > 299) {
    // Gives "404 Not Found" when the status has a reason text, or the bare number when it has
    // none.
    const auto reason = net::status_reason(response->status);
    const std::string status =
        reason.empty() ? std::to_string(response->status) : fmt::format("{} {}", response->status, reason);
    return std::unexpected(fmt::format(fmt::runtime(kDownloadStatus), label, status));
  }
  if (response->body.size() != static_cast<std::uint64_t>(expected_size))
    return std::unexpected(fmt::format(fmt::runtime(kDownloadSizeMismatch), label));
  return std::move(response->body);
}

bool digest_matches(std::string_view expected, std::string_view computed, bool trim) {
  if (trim) expected = trim_unicode_whitespace(expected);
  // Only the expected digest is trimmed. " AB12 " matches "ab12" with trim set and fails here on
  // length without it.
  if (expected.size() != computed.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (ascii_lower(expected[i]) != ascii_lower(computed[i])) return false;
  return true;
}

}  // namespace morvane::enterprise
