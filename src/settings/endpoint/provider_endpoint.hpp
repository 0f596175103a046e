#pragma once

// The active model endpoint of the settings and its resolution into the
// request target every model client works from.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_snapshot.hpp"

namespace morvane::model {

enum class EndpointProtocol { AnthropicMessages, GeminiGenerateContent, OpenAiResponses };
enum class EndpointProvider { Anthropic, AzureOpenAi, Gemini, OpenAi };

inline constexpr std::string_view anthropic_default_api_version = "2023-06-01";

struct ProviderEndpoint {
  std::string base_url;  // as configured (untrimmed), or the provider default
  std::string model;     // as configured (untrimmed)
  std::string api_key;
  std::optional<std::string> api_version;
  nlohmann::json config;  // always an object
  EndpointProtocol protocol = EndpointProtocol::OpenAiResponses;
  EndpointProvider provider = EndpointProvider::OpenAi;
};

// "Anthropic", "Azure OpenAI", "Google Gemini", "OpenAI".
std::string_view provider_label(EndpointProvider provider);

// "Anthropic", "AzureOpenAi", "Gemini", "OpenAi" / "AnthropicMessages", ...
std::string_view provider_name(EndpointProvider provider);
std::string_view protocol_name(EndpointProtocol protocol);

struct ProviderProtocol {
  EndpointProvider provider;
  EndpointProtocol protocol;
};

// The allowed pairs of settings texts ("openai" + "openai_responses", ...),
// compared exactly; none for any other pair.
std::optional<ProviderProtocol> provider_protocol_of(std::string_view provider, std::string_view protocol);

// The default base URL of a provider from the endpoint table; none for Azure.
std::optional<std::string> provider_default_base_url(EndpointProvider provider);

// The selected endpoint when it exists and is enabled, else the first enabled
// one in list order, else none.
const settings::ModelEndpointRecord* active_model_endpoint(const settings::SettingsSnapshot& snapshot);

std::expected<ProviderEndpoint, std::string> resolve_provider_endpoint(const settings::SettingsSnapshot& snapshot);

// The same checks for one endpoint record.
std::expected<ProviderEndpoint, std::string> resolve_endpoint_record(const settings::ModelEndpointRecord& endpoint);

// The same with the record's config already parsed.
std::expected<ProviderEndpoint, std::string> resolve_endpoint_record(const settings::ModelEndpointRecord& endpoint,
                                                                     nlohmann::json config);

}  // namespace morvane::model
