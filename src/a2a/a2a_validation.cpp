#include "a2a/a2a_validation.hpp"

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "net/http_token.hpp"
#include "net/url_host.hpp"
#include "utils/json/codec.hpp"
#include "utils/text.hpp"

namespace morvane::a2a {
namespace {

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Exactly these hosts: 127.0.0.2 or a name with a trailing dot is not loopback here.
bool loopback_for_a2a(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// The scheme and host rule shared by the save and the request check;
// `other_scheme` is what a scheme other than HTTP(S) gets.
std::expected<void, std::string> check_scheme(const net::WebUrlHost& url, const char* other_scheme) {
  if (url.scheme == "https") return {};
  if (url.scheme == "http") {
    if (loopback_for_a2a(url.host)) return {};
    return std::unexpected(kNeedsHttps);
  }
  return std::unexpected(other_scheme);
}

// The last URLs that passed the rule on this thread. Every start checks its
// card URL and the interface its card names, and parsing a URL was a visible
// share of a start; the rule depends on the text alone.
class PassedUrls {
 public:
  bool contains(std::string_view url) const { return std::ranges::find(urls_, url) != urls_.end(); }
  void add(std::string_view url) {
    urls_[next_].assign(url);
    next_ = (next_ + 1) % urls_.size();
  }

 private:
  std::array<std::string, 4> urls_;
  std::size_t next_ = 0;
};

thread_local PassedUrls passed_urls;

}  // namespace

std::expected<void, std::string> check_a2a_url(std::string_view url) {
  // The empty text never passes, so an unused entry matches nothing.
  if (!url.empty() && passed_urls.contains(url)) return {};
  auto parsed = net::web_url_host(url);
  if (!parsed) return std::unexpected(fmt::format(fmt::runtime(kUrlInvalid), parsed.error()));
  if (auto checked = check_scheme(*parsed, kNeedsHttps); !checked) return checked;
  passed_urls.add(url);
  return {};
}

std::expected<ValidatedA2aAgent, std::string> validate_a2a_agent_upsert(A2aAgentUpsert input) {
  ValidatedA2aAgent out;
  out.name = std::string(trim_unicode_whitespace(input.name));
  if (out.name.empty()) return std::unexpected(kNameRequired);
  if (out.name.size() > kMaxNameBytes) return std::unexpected(kNameTooLong);

  if (trim_unicode_whitespace(input.card_url).size() > kMaxCardUrlBytes) return std::unexpected(kCardUrlTooLong);
  out.card_url = std::string(trim_unicode_whitespace(input.card_url));
  auto parsed = net::web_url_host(out.card_url);
  if (!parsed) return std::unexpected(fmt::format(fmt::runtime(kCardUrlInvalid), parsed.error()));
  if (auto scheme = check_scheme(*parsed, kCardUrlScheme); !scheme) return std::unexpected(scheme.error());

  if (input.timeout_seconds < 5 || input.timeout_seconds > 86400) return std::unexpected(kTimeoutRange);
  if (input.polling_interval_seconds < 1 || input.polling_interval_seconds > 300)
    return std::unexpected(kPollingRange);

  std::set<std::string> seen;
  std::vector<A2aHeaderRecord> stored;
  for (auto& header : input.headers) {
    std::string name(trim_unicode_whitespace(header.name));
    if (name.empty()) return std::unexpected(kHeaderNameEmpty);
    if (!net::is_http_token(name)) return std::unexpected(fmt::format(fmt::runtime(kHeaderNameInvalid), name));
    const std::string lower = ascii_lower(name);
    if (lower == "host" || lower == "accept" || lower == "a2a-version" || lower == "content-type")
      return std::unexpected(fmt::format(fmt::runtime(kHeaderManaged), name));
    if (!seen.insert(lower).second) return std::unexpected(fmt::format(fmt::runtime(kHeaderDuplicated), name));
    A2aHeaderRecord checked{.name = std::move(name), .value = trimmed_or_none(header.value),
                            .secret = header.secret, .configured = header.configured};
    stored.push_back(A2aHeaderRecord{.name = checked.name,
                                     .value = checked.secret ? std::nullopt : checked.value,
                                     .secret = checked.secret,
                                     .configured = checked.value.has_value() || checked.configured});
    out.headers.push_back(std::move(checked));
  }
  out.id = trimmed_or_none(input.id);
  out.description = trimmed_or_none(input.description);
  out.timeout_seconds = input.timeout_seconds;
  out.polling_interval_seconds = input.polling_interval_seconds;
  out.enabled = input.enabled;
  out.headers_json = json::to_json_text(stored);
  return out;
}

}  // namespace morvane::a2a
