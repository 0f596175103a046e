#pragma once

// One search against Brave Search or Tavily with the user's key, turned into
// one provider-neutral result list. Blocks its thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/search_provider.hpp"

namespace morvane::web {

inline constexpr std::string_view kSearchQueryRequired = "query is required.";
inline constexpr std::string_view kSearchKeyRequired = "{} API key is required for web_search.";

struct WebSearchRequest {
  std::string query;
  std::vector<std::string> domains;  // normalised, sorted, unique
  std::optional<std::string> recency;
  std::uint64_t count = 5;
};

// The request of a model's arguments: "query is required." unless "query"
// is a string that is not blank.
std::expected<WebSearchRequest, std::string> web_search_request(const nlohmann::json& arguments);

// "https://www.Example.com/x" gives "example.com".
std::string normalize_search_domain(std::string_view text);

// The search result object ("cached" false). Every error text passes a
// redaction of the key: a provider may echo it.
std::expected<nlohmann::json, std::string> web_search(SearchProvider provider, const std::string& api_key,
                                                      const WebSearchRequest& request);

nlohmann::json normalize_brave_results(const nlohmann::json& elements);
nlohmann::json normalize_tavily_results(const nlohmann::json& elements);

}  // namespace morvane::web
