/*
 * Fetches the release manifest and the installer over HTTPS. Both requests pass through one helper
 * that waits for a network permit, starts the exchange and returns once the response head is
 * there; the callers then check the status and pull the body chunk by chunk. The manifest is
 * collected in memory and parsed, while installer pieces go straight to the caller's callback.
 * Failures are returned as text, and a cancelled token ends either transfer.
 */
#include "updates/release_client.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/http_engine.hpp"
#include "net/network_runtime.hpp"
#include "updates/update_limits.hpp"
#include "updates/update_texts.hpp"

namespace morvane::updates {

namespace {

// A manifest is a few kilobytes; more is not one of ours.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// The exchange is kept beside the head because the body is still to be read from it.
struct Opened {
  std::unique_ptr<net::HttpExchange> exchange;
  net::HttpHead head;
};

std::string failure_text(const net::HttpError& error) {
  if (error.kind == net::HttpErrorKind::cancelled) return std::string(kDownloadCancelled);
  return error.message;
}

// Gives for example "404 Not Found", or the bare number when no reason is known.
std::string status_text(std::uint16_t status) {
  const auto reason = net::status_reason(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

// Overwrites the caller's settings for HTTPS, redirects and connecting; the other timeouts are
// left to the caller.
std::expected<Opened, std::string> open(net::HttpRequest request, const async::CancellationToken& cancel) {
  request.https_only = true;
  request.follow_redirects = true;
  request.connect_timeout = kRequestTimeout;
  // Taken before the start and handed to the engine with the request; the wait for it can be
  // cancelled.
  auto permit = net::network_semaphore().acquire(cancel);
  if (!permit) return std::unexpected(std::string(kDownloadCancelled));
  auto exchange = net::HttpEngine::shared().start(std::move(request), std::move(*permit));
  if (!exchange) return std::unexpected(failure_text(exchange.error()));
  auto head = (*exchange)->wait_head(cancel);
  if (!head) return std::unexpected(failure_text(head.error()));
  return Opened{std::move(*exchange), std::move(*head)};
}

// A member of another type counts as absent, so a numeric "version" is reported as a missing
// field.
std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An empty optional is a success: the manifest was readable but offers nothing newer.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 const SemanticVersion& running) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected(fmt::format(fmt::runtime(kManifestUnreadable), why));
  };
  // With exceptions switched off, broken JSON yields a discarded value, which is not an object and
  // so fails the next check.
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (!manifest.is_object()) return invalid("not a JSON object");
  auto version_text = text_member(manifest, "version");
  if (!version_text) return invalid("missing field `version`");
  auto version = parse_semantic_version(*version_text);
  if (!version) return invalid(version.error());
  // Decided before the platforms are looked at, so an old manifest without an entry for this
  // platform is not an error.
  if (compare_versions(*version, running) <= 0) return std::nullopt;

  Release release;
  release.version = *version_text;
  // These three may be absent without failing the manifest; they are passed on unchecked.
  release.notes = text_member(manifest, "notes");
  release.product = text_member(manifest, "product");
  release.channel = text_member(manifest, "channel");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return std::unexpected(std::string(kManifestNoPlatform));
  const auto entry = platforms->find(kPlatformKey);
  if (entry == platforms->end() || !entry->is_object()) return std::unexpected(std::string(kManifestNoPlatform));
  auto signature = text_member(*entry, "signature");
  auto url = text_member(*entry, "url");
  if (!signature) return invalid("missing field `signature`");
  if (!url) return invalid("missing field `url`");
  release.signature = std::move(*signature);
  release.url = std::move(*url);
  return release;
}

// The digits must fill the whole value: "1200" gives 1200, while "12, 12", "-1" or a number beyond
// 64 bits gives nothing.
std::optional<std::uint64_t> content_length(const net::HttpHeaders& headers) {
  const auto value = net::find_header(headers, "content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

std::expected<std::optional<Release>, std::string> check_for_release(const std::string& manifest_url,
                                                                     const SemanticVersion& running,
                                                                     const async::CancellationToken& cancel) {
  net::HttpRequest request;
  request.url = manifest_url;
  request.headers.push_back({"Accept", "application/json"});
  // Limits the whole exchange, which suits a small body; the download below sets only an idle
  // timeout, so a slow but steady transfer may go on.
  request.total_timeout = kRequestTimeout;
  auto opened = open(std::move(request), cancel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->head.status < 200 || opened->head.status > 299) {
    return std::unexpected(fmt::format(fmt::runtime(kManifestStatusFailed), status_text(opened->head.status)));
  }
  std::string body;
  for (;;) {
    auto chunk = opened->exchange->wait_chunk(cancel);
    if (!chunk) return std::unexpected(failure_text(chunk.error()));
    // An empty optional marks the end of the body.
    if (!*chunk) break;
    body += **chunk;
    // Tested after each chunk, so the body outgrows the limit by less than one chunk before it is
    // refused.
    if (body.size() > kMaxManifestBytes) return std::unexpected(fmt::format(fmt::runtime(kManifestUnreadable), "too large"));
  }
  return read_manifest(body, running);
}

std::expected<std::uint64_t, std::string> download_installer(const std::string& url,
                                                             const async::CancellationToken& cancel,
                                                             const DownloadProgress& progress,
                                                             const InstallerPieces& pieces) {
  // Checked here as well as by the engine, so that nothing is sent at all.
  if (!url.starts_with("https://")) return std::unexpected(std::string(kDownloadNotHttps));
  net::HttpRequest request;
  request.url = url;
  request.idle_timeout = kDownloadIdleTimeout;
  auto opened = open(std::move(request), cancel);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->head.status < 200 || opened->head.status > 299) {
    return std::unexpected(fmt::format(fmt::runtime(kDownloadStatusFailed), status_text(opened->head.status)));
  }
  const auto total = content_length(opened->head.headers);
  std::uint64_t received = 0;
  for (;;) {
    auto chunk = opened->exchange->wait_chunk(cancel);
    if (!chunk) return std::unexpected(failure_text(chunk.error()));
    if (!*chunk) break;
    received += (*chunk)->size();
    // Past the limit nothing more is kept; the token ends the download.
    if (received <= kMaxInstallerBytes) {
      // The chunk that crosses the limit is withheld whole, and an error from the callback ends
      // the download with its text.
      if (auto taken = pieces(**chunk); !taken) return std::unexpected(std::move(taken.error()));
    }
    progress(received, total);
    // This cancels the caller's own token. A declared length over the limit is enough, so such a
    // download stops after its first chunk.
    if (received > kMaxInstallerBytes || (total && *total > kMaxInstallerBytes)) cancel.cancel();
  }
  // Reached when the body ended before the cancellation showed; exactly the limit is accepted.
  if (received > kMaxInstallerBytes) return std::unexpected(std::string(kSizeLimitExceeded));
  return received;
}

}  // namespace morvane::updates
