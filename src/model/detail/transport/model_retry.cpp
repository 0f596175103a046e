/*
 * Works out how long to wait before a model request is tried again, and words the errors of failed
 * ones. A Retry-After value read from the reply headers is passed to the delay calculation, where
 * it takes the place of the growing backoff. The one piece of shared state is an atomic counter
 * that varies the jitter, so the functions can be called from several threads.
 */
#include "model/detail/transport/model_retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <ctime>
#include <limits>

#include "net/network_runtime.hpp"
#include "utils/utf8.hpp"

namespace morvane::model {

namespace {

std::atomic<std::uint64_t> retry_jitter_counter{0};

constexpr std::chrono::milliseconds delay_ceiling{30'000};

// The seconds from now until an HTTP date ("Sun, 06 Nov 1994 08:49:37
// GMT"); 0 for a date already past.
std::optional<std::uint64_t> seconds_until_http_date(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::tm parts{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // Text left over after "GMT" makes the whole date invalid.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The date is in GMT, so timegm is used; mktime would shift it by the local time zone.
  const std::time_t at = ::timegm(&parts);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return at > now ? static_cast<std::uint64_t>(at - now) : 0;
}

}  // namespace

std::optional<std::uint64_t> retry_after_seconds(const net::HttpHeaders& headers) {
  const auto value = net::find_header(headers, "retry-after");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Text without a leading digit can only be a date; "-5" also goes there and yields nothing.
  if (text.front() < '0' || text.front() > '9') return seconds_until_http_date(text);
  std::uint64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the sum cannot wrap: 18446744073709551615 still passes, while
    // one more is refused.
    if (seconds > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::chrono::milliseconds model_retry_delay_for(std::optional<std::uint64_t> retry_after, std::uint32_t attempt) {
  const std::uint64_t counter = retry_jitter_counter.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t nanos = 0;
  if (since_epoch.count() >= 0) {
    nanos = static_cast<std::uint64_t>(
        (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % std::chrono::seconds(1)).count());
  }
  // The counter separates calls made at the same instant; the remainder of 301 gives 0 to 300.
  const std::uint64_t jitter =
      (std::rotl(counter, 17) + std::rotl(static_cast<std::uint64_t>(attempt), 7) + nanos) % 301;
  if (retry_after) {
    // Compared in seconds, so a huge value is capped before the multiplication could overflow: 29
    // gives 29000 ms, 30 or more the ceiling.
    if (*retry_after >= static_cast<std::uint64_t>(delay_ceiling.count() / 1000)) return delay_ceiling;
    return std::chrono::milliseconds(*retry_after * 1000);
  }
  // Attempts 1, 2 and 3 start from 300, 600 and 1200 ms; attempt 8 reaches 38400 and is cut to
  // 30000. Attempt 0 is handled apart because the unsigned subtraction would wrap.
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 8);
  const auto base = std::chrono::milliseconds(300LL << doublings);
  return std::min(base + std::chrono::milliseconds(jitter), delay_ceiling);
}

boost::asio::awaitable<std::expected<void, std::string>> model_retry_delay(const ModelHttpClient& client,
                                                                          std::optional<std::uint64_t> retry_after,
                                                                          std::uint32_t attempt,
                                                                          async::CancellationToken cancel) {
  const auto delay = model_retry_delay_for(retry_after, attempt);
  // A client without its own sleep function uses the network runtime's, which also observes the
  // token.
  if (client.sleep) co_return co_await client.sleep(delay, cancel);
  co_return co_await net::sleep_unless_cancelled(delay, cancel);
}

std::string truncate_error_body(std::string_view text) {
  // A text has no more characters than bytes, so a short one needs no counting.
  if (text.size() <= ERROR_BODY_MAX_CHARS) return std::string(text);
  if (count_scalars(text) <= ERROR_BODY_MAX_CHARS) return std::string(text);
  return std::string(cut_to_scalars(text, ERROR_BODY_MAX_CHARS)) + "...";
}

std::string failed_status_error(std::string_view label, std::uint16_t status, std::string_view detail) {
  return fmt::format("{} request failed with HTTP {}: {}", label, status, truncate_error_body(detail));
}

std::string streaming_failure(std::string_view label, std::string_view inner) {
  const std::string own = fmt::format("{} streaming request failed", label);
  if (inner.starts_with(own)) return std::string(inner);
  return fmt::format("{}: {}", own, inner);
}

}  // namespace morvane::model
