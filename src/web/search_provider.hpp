#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morvane::web {

inline constexpr std::string_view kSearchProviderInvalid = "Search provider must be 'brave' or 'tavily'.";

enum class SearchProvider { Brave, Tavily };

// Trimmed and ASCII lower-cased: "brave" or "tavily"; anything else fails
// with kSearchProviderInvalid.
std::expected<SearchProvider, std::string> parse_search_provider(std::string_view text);

// "brave" or "tavily".
std::string_view search_provider_text(SearchProvider provider);

}  // namespace morvane::web
