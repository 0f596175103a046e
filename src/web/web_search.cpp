/*
 * Builds a search request from loosely typed arguments, sends it to one of two providers and
 * returns the hits in one common shape. web_search_request trims, clamps and normalises, so the
 * provider functions use the fields as they are. Each of those writes the request in its service's
 * own form, sends it through send_search and maps the hits to objects with the same six keys.
 * web_search picks the provider and passes the outcome through a redaction of the key.
 */
#include "web/web_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "model/transport/key_redaction.hpp"
#include "net/service_endpoints.hpp"
#include "tools/tool_arguments.hpp"
#include "utils/form_url.hpp"
#include "utils/json/decode_json_body.hpp"
#include "utils/text.hpp"
#include "web/http_response_helpers.hpp"
#include "web/web_user_agent.hpp"

namespace morvane::web {
namespace {

constexpr std::uint64_t kReplyLimit = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxCount = 20;

struct Recency {
  std::string_view brave;
  std::string_view tavily;
};

// A hint of " 24H " is trimmed and lower-cased to 24h, hits the first row and gives pd and day. An
// unknown hint gives nothing, and the search then runs without a time filter instead of failing.
std::optional<Recency> recency_of(const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  const std::string key = ascii_lower(trim_unicode_whitespace(*hint));
  struct Row {
    std::initializer_list<std::string_view> hints;
    Recency value;
  };
  static const Row rows[] = {
      {{"d", "1d", "day", "24h", "daily"}, {"pd", "day"}},
      {{"w", "7d", "week", "weekly"}, {"pw", "week"}},
      {{"m", "30d", "month", "monthly"}, {"pm", "month"}},
      {{"y", "365d", "year", "yearly"}, {"py", "year"}},
  };
  for (const auto& row : rows)
    if (std::ranges::find(row.hints, key) != row.hints.end()) return row.value;
  return std::nullopt;
}

// The fallback covers an element that is not an object, a missing key and a value that is not a
// string, so members of an unexpected type do not reach the result.
nlohmann::json text_or(const nlohmann::json& element, std::string_view key, nlohmann::json fallback) {
  if (!element.is_object()) return fallback;
  const auto found = element.find(key);
  if (found == element.end() || !found->is_string()) return fallback;
  return *found;
}

// The member when present at all, else the other one.
nlohmann::json snippet_of(const nlohmann::json& element, std::string_view first, std::string_view second) {
  // Presence decides, not type: a null first member gives an empty snippet even when the second
  // holds text.
  if (element.is_object() && element.contains(first)) return text_or(element, first, "");
  return text_or(element, second, "");
}

// Transport, status and decoding failures all come back as error text. The status error quotes
// 1,000 characters of the body, so a 40 character key starting at character 991 would leave its
// first 10 behind, too short to match the key.
std::expected<nlohmann::json, std::string> send_search(net::HttpRequest request, const model::KeyRedaction& redact) {
  auto reply = net::send_http_request(std::move(request), kReplyLimit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Redacted before the error quote is cut, which could leave a key's first
  // characters behind.
  if (reply->status < 200 || reply->status > 299) reply->body = redact(reply->body);
  auto checked = error_for_http_status(std::move(*reply));
  if (!checked) return std::unexpected(std::move(checked.error()));
  return morvane::json::decode_json_body<nlohmann::json>(std::move(checked->body));
}

// count and query repeat what was asked for: count is the limit sent, not the number of results,
// and query lacks the site filter that Brave is sent.
nlohmann::json result_object(SearchProvider provider, const WebSearchRequest& request, nlohmann::json results) {
  return nlohmann::json{{"cached", false},
                        {"count", request.count},
                        {"provider", search_provider_text(provider)},
                        {"query", request.query},
                        {"results", std::move(results)}};
}

std::expected<nlohmann::json, std::string> brave_web_search(const std::string& api_key, const WebSearchRequest& request,
                                                            const model::KeyRedaction& redact) {
  std::string q = request.query;
  // Domains example.com and example.org with the query rust give "(site:example.com OR
  // site:example.org) rust". The brackets keep the OR within the filter, so the query words apply
  // to both sites.
  if (!request.domains.empty()) {
    std::string filter;
    for (const auto& domain : request.domains) filter += (filter.empty() ? "site:" : " OR site:") + domain;
    q = fmt::format("({}) {}", filter, request.query);
  }
  std::vector<std::pair<std::string, std::string>> query = {{"q", q}, {"count", std::to_string(request.count)}};
  if (auto recency = recency_of(request.recency)) query.emplace_back("freshness", std::string(recency->brave));
  auto http = web_request("GET", endpoints::service_base_url(endpoints::OutsideService::BraveSearch) +
                                     "/res/v1/web/search?" + form_url_encode_pairs(query));
  http.headers.push_back({"X-Subscription-Token", api_key});
  http.carries_credentials = true;
  auto reply = send_search(std::move(http), redact);
  if (!reply) return std::unexpected(std::move(reply.error()));
  nlohmann::json results = nlohmann::json::array();
  // A 2xx reply without a web.results array is an empty result, not an error. contains comes
  // before operator[], which would insert a null member for a missing key in this mutable object.
  if (reply->is_object() && reply->contains("web") && (*reply)["web"].is_object() &&
      (*reply)["web"].contains("results") && (*reply)["web"]["results"].is_array())
    results = normalize_brave_results((*reply)["web"]["results"]);
  return result_object(SearchProvider::Brave, request, std::move(results));
}

std::expected<nlohmann::json, std::string> tavily_web_search(const std::string& api_key,
                                                             const WebSearchRequest& request,
                                                             const model::KeyRedaction& redact) {
  nlohmann::json body = {{"api_key", api_key}, {"query", request.query}, {"max_results", request.count}};
  if (!request.domains.empty()) body["include_domains"] = request.domains;
  if (auto recency = recency_of(request.recency)) body["time_range"] = recency->tavily;
  auto http = web_request("POST", endpoints::service_base_url(endpoints::OutsideService::Tavily) + "/search");
  http.headers.push_back({"Content-Type", "application/json"});
  // Serialised once the optional members are in place, since later changes to body would not reach
  // the request.
  http.body = body.dump();
  http.carries_credentials = true;
  auto reply = send_search(std::move(http), redact);
  if (!reply) return std::unexpected(std::move(reply.error()));
  nlohmann::json results = nlohmann::json::array();
  if (reply->is_object() && reply->contains("results") && (*reply)["results"].is_array())
    results = normalize_tavily_results((*reply)["results"]);
  return result_object(SearchProvider::Tavily, request, std::move(results));
}

}  // namespace

std::expected<WebSearchRequest, std::string> web_search_request(const nlohmann::json& arguments) {
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& args = arguments.is_object() ? arguments : empty;
  WebSearchRequest request;
  const auto query = args.find("query");
  if (query == args.end() || !query->is_string()) return std::unexpected(std::string(kSearchQueryRequired));
  request.query = std::string(trim_unicode_whitespace(query->get_ref<const std::string&>()));
  if (request.query.empty()) return std::unexpected(std::string(kSearchQueryRequired));
  // 0 becomes 1 and 50 becomes 20; without a count the default of 5 stays.
  if (const auto count = tools::unsigned_argument(args, "count")) request.count = std::clamp<std::uint64_t>(*count, 1, kMaxCount);
  if (const auto recency = args.find("recency"); recency != args.end() && recency->is_string()) {
    std::string trimmed(trim_unicode_whitespace(recency->get_ref<const std::string&>()));
    if (!trimmed.empty()) request.recency = std::move(trimmed);
  }
  if (const auto domains = args.find("domains"); domains != args.end() && domains->is_array()) {
    for (const auto& item : *domains) {
      if (!item.is_string()) continue;
      std::string domain = normalize_search_domain(item.get_ref<const std::string&>());
      if (!domain.empty()) request.domains.push_back(std::move(domain));
    }
    std::ranges::sort(request.domains);
    const auto repeated = std::ranges::unique(request.domains);
    request.domains.erase(repeated.begin(), repeated.end());
  }
  return request;
}

std::string normalize_search_domain(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // The scheme has to go before the cut at the first slash, which would otherwise leave just
  // "https:". Text with no slash is kept whole, and a bare scheme ends up empty, which
  // web_search_request drops.
  for (std::string_view prefix : {"http://", "https://", "www."})
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return ascii_lower(text.substr(0, text.find('/')));
}

std::expected<nlohmann::json, std::string> web_search(SearchProvider provider, const std::string& api_key,
                                                      const WebSearchRequest& request) {
  const model::KeyRedaction redact(api_key);
  auto result = provider == SearchProvider::Brave ? brave_web_search(api_key, request, redact)
                                                  : tavily_web_search(api_key, request, redact);
  // Applied to the whole outcome, so error texts that skipped the redaction in send_search, such
  // as transport failures, pass through it too.
  return redact(std::move(result));
}

// Gives one output object per element; an element that is not an object yields one made of the
// fallbacks.
nlohmann::json normalize_brave_results(const nlohmann::json& elements) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& element : elements) {
    nlohmann::json source = nullptr;
    if (element.is_object()) {
      if (const auto profile = element.find("profile"); profile != element.end() && profile->is_object())
        source = text_or(*profile, "name", nullptr);
      // The profile name wins. Without one, the mere presence of family_friendly, whatever its
      // value, gives "web"; otherwise source stays null.
      if (source.is_null() && element.contains("family_friendly")) source = "web";
    }
    out.push_back(nlohmann::json{{"provider", "brave"},
                                 {"publishedAt", text_or(element, "age", nullptr)},
                                 {"snippet", snippet_of(element, "description", "snippet")},
                                 {"source", std::move(source)},
                                 {"title", text_or(element, "title", "")},
                                 {"url", text_or(element, "url", "")}});
  }
  return out;
}

// Yields the same keys as the Brave version, so a reader of the results need not know the
// provider; source is null unless Tavily sends a string.
nlohmann::json normalize_tavily_results(const nlohmann::json& elements) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& element : elements) {
    out.push_back(nlohmann::json{{"provider", "tavily"},
                                 {"publishedAt", text_or(element, "published_date", nullptr)},
                                 {"snippet", snippet_of(element, "content", "snippet")},
                                 {"source", text_or(element, "source", nullptr)},
                                 {"title", text_or(element, "title", "")},
                                 {"url", text_or(element, "url", "")}});
  }
  return out;
}

}  // namespace morvane::web
