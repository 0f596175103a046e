/*
 * Runs a built-in tool by its id: the web tools pass their settings gate first, and other ids are
 * offered to the Google routes. A web search then takes its provider from the connection row and
 * its key from the secret store, and may be answered from the cache without a request.
 */
#include "connections/connected_tool_executor.hpp"

#include <limits>

#include <fmt/format.h>

#include "connections/detail/google_tool_routes.hpp"
#include "connections/web_connection_settings.hpp"
#include "utils/text.hpp"
#include "web/web_fetch.hpp"
#include "web/web_search.hpp"
#include "web/web_search_cache.hpp"
#include "web/web_tool_definitions.hpp"

namespace morvane::connections {

std::expected<std::vector<tools::ToolDescriptor>, std::string> web_tools_enabled(const InternalToolService& service) {
  auto row = internal_tools_get(service.db, "web", "web");
  if (!row) return std::unexpected(std::move(row.error()));
  std::vector<tools::ToolDescriptor> offered;
  // A missing or unconnected row is an empty offer, not an error.
  if (!*row || (*row)->status != "connected") return offered;
  const WebToolSettings settings = parse_web_tool_settings((*row)->metadata_json);
  for (auto& definition : web::web_fetch_tool_definition()) {
    // Whatever is not the fetch tool follows the search switch, so a further web tool would need
    // its own case here.
    const bool on = definition.id == web::kWebFetchToolId ? settings.fetch_enabled : settings.search_enabled;
    if (on) offered.push_back(std::move(definition));
  }
  return offered;
}

std::expected<nlohmann::json, std::string> prepare_web_search(const InternalToolService& service,
                                                              const InternalToolConnectionRecord& web_row,
                                                              const nlohmann::json& arguments) {
  auto provider = web::parse_search_provider(web_row.scope_profile);
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto key = secrets::secret_lookup(service.secrets, search_key(web_row.id, *provider));
  if (!key) return std::unexpected(std::move(key.error()));
  const std::uint64_t minutes = parse_web_tool_settings(web_row.metadata_json).cache_ttl_minutes;
  // Tested before the cache is asked, so without a key even a cached answer is not given.
  if (!*key || trim_unicode_whitespace(**key).empty())
    return std::unexpected(fmt::format(fmt::runtime(web::kSearchKeyRequired),
                                       *provider == web::SearchProvider::Brave ? "Brave Search" : "Tavily"));
  auto request = web::web_search_request(arguments);
  if (!request) return std::unexpected(std::move(request.error()));
  // The provider is part of the key, so switching providers does not bring up the other one's
  // results.
  const std::string cache_key = web::web_search_cache_key(*provider, *request);
  if (auto cached = web::web_search_cache().lookup(cache_key)) {
    (*cached)["cached"] = true;
    return std::move(*cached);
  }
  auto result = web::web_search(*provider, **key, *request);
  if (!result) return std::unexpected(std::move(result.error()));
  // Minutes become seconds, 15 giving 900. A count whose product would overflow is held at the
  // largest value instead of wrapping to a short lifetime.
  const std::uint64_t ttl =
      minutes > std::numeric_limits<std::uint64_t>::max() / 60 ? std::numeric_limits<std::uint64_t>::max() : minutes * 60;
  // Only successful results get here, so a failed search is tried afresh next time.
  web::web_search_cache().store(cache_key, *result, ttl);
  return result;
}

std::expected<nlohmann::json, std::string> run_internal_tool(const InternalToolService& service,
                                                             std::string_view tool_id, const nlohmann::json& arguments,
                                                             const async::CancellationToken* cancel) {
  if (tool_id == web::kWebFetchToolId || tool_id == web::kWebSearchToolId) {
    auto row = load_web_tool_settings(service, tool_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (tool_id == web::kWebFetchToolId) return web::fetch_web_page(arguments, cancel);
    return prepare_web_search(service, *row, arguments);
  }
  // An empty optional means the id is not Google's; a Google tool's own error is returned as it
  // is.
  if (auto google = detail::run_google_tool(service, tool_id, arguments)) return std::move(*google);
  return std::unexpected(fmt::format(fmt::runtime(kConnectedToolNotImplemented), tool_id));
}

}  // namespace morvane::connections
