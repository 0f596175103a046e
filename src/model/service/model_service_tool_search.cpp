/*
 * Decides whether the active endpoint uses the provider's native tool search. A boolean
 * "nativeToolSearch" in the endpoint's config settles it; without that member the answer comes
 * from provider, model and host. The setting is checked against the protocol, the default against
 * the provider name.
 */
#include "model/service/model_service.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/endpoint/provider_endpoint.hpp"
#include "settings/endpoint/resolved_endpoint.hpp"
#include "net/service_endpoints.hpp"
#include "utils/json/text_reader.hpp"
#include "net/url_host.hpp"

namespace morvane::model {
namespace {

// Compared as whole names, so a dated name counts just when it is listed itself.
constexpr std::array<std::string_view, 8> anthropic_tool_search_models = {
    "claude-opus-4-6",   "claude-opus-4-7",          "claude-opus-4-8",           "claude-sonnet-4-5",
    "claude-sonnet-4-6", "claude-opus-4-5-20251101", "claude-haiku-4-5-20251001", "claude-sonnet-4-5-20250929",
};

std::expected<bool, std::string> default_native_tool_search(const settings::ModelEndpointRecord& endpoint) {
  const std::string_view model = endpoint.model ? std::string_view(*endpoint.model) : std::string_view();
  endpoints::OutsideService service{};
  bool eligible = false;
  if (endpoint.provider == "anthropic") {
    service = endpoints::OutsideService::Anthropic;
    eligible = std::ranges::find(anthropic_tool_search_models, model) != anthropic_tool_search_models.end();
  } else if (endpoint.provider == "openai") {
    service = endpoints::OutsideService::OpenAi;
    eligible = model == "gpt-5.4";
  }
  // Returns before the URL is read, so a malformed base URL is an error for eligible models alone.
  // `service` has been set whenever this line is passed.
  if (!eligible) return false;
  // No base URL counts as the provider's public host; any other host, such as a proxy, gives false
  // below.
  if (!endpoint.base_url || endpoint.base_url->empty()) return true;
  auto host = net::url_host(*endpoint.base_url);
  if (!host) return std::unexpected(std::move(host.error()));
  return *host == endpoints::public_service_host(service);
}

}  // namespace

std::expected<bool, std::string> check_native_tool_search(const settings::SettingsSnapshot& settings) {
  const settings::ModelEndpointRecord* endpoint = active_model_endpoint(settings);
  if (!endpoint) return std::unexpected(std::string(model_endpoint_unavailable_error));
  const auto resolved = resolved_endpoint(*endpoint, settings.tool_policy.model_budget);
  const auto& config = resolved->config;
  if (!config) return std::unexpected(config.error());
  if (config->is_object()) {
    if (const auto member = config->find("nativeToolSearch"); member != config->end()) {
      if (!member->is_boolean()) return std::unexpected(std::string(native_tool_search_not_boolean_error));
      // False is accepted under every protocol; true is an error where the protocol has no tool
      // search.
      if (!member->get<bool>()) return false;
      if (endpoint->protocol == "anthropic_messages" || endpoint->protocol == "openai_responses") return true;
      return std::unexpected(std::string(native_tool_search_unsupported_error));
    }
  }
  return default_native_tool_search(*endpoint);
}

}  // namespace morvane::model
