/*
 * Turns provider names into the enum and back, so the text given for either provider parses to
 * that same provider; blank input fails like an unknown name.
 */
#include "web/search_provider.hpp"

#include "utils/text.hpp"

namespace morvane::web {

std::expected<SearchProvider, std::string> parse_search_provider(std::string_view text) {
  const std::string lowered = ascii_lower(trim_unicode_whitespace(text));
  if (lowered == "brave") return SearchProvider::Brave;
  if (lowered == "tavily") return SearchProvider::Tavily;
  return std::unexpected(std::string(kSearchProviderInvalid));
}

std::string_view search_provider_text(SearchProvider provider) {
  return provider == SearchProvider::Brave ? "brave" : "tavily";
}

}  // namespace morvane::web
