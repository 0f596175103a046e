/*
 * Turns a stored endpoint record into the checked form needed to call a provider. Selection takes
 * the active endpoint, or else an enabled one; resolution then matches provider and protocol,
 * fills in defaults, demands a model and key, and finally attaches the config object. The first
 * failing step decides the error text, which names the endpoint. Both resolve overloads share the
 * field checks and differ in whether the config still has to be parsed.
 */
#include "settings/endpoint/provider_endpoint.hpp"

#include <fmt/format.h>

#include "net/service_endpoints.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::model {
namespace {

constexpr std::string_view no_endpoint_error = "No enabled model endpoint is configured.";

// Absent and whitespace-only texts are treated alike, so a field holding just spaces counts as
// missing.
bool blank(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

}  // namespace

// Display text used in the error messages below; provider_name and protocol_name return the
// enumerator spelling instead.
std::string_view provider_label(EndpointProvider provider) {
  switch (provider) {
    case EndpointProvider::Anthropic:
      return "Anthropic";
    case EndpointProvider::AzureOpenAi:
      return "Azure OpenAI";
    case EndpointProvider::Gemini:
      return "Google Gemini";
    case EndpointProvider::OpenAi:
      return "OpenAI";
  }
  // Reached just for a value outside the enumerators, as the switch covers the named ones and has
  // no default case.
  return "OpenAI";
}

std::string_view provider_name(EndpointProvider provider) {
  switch (provider) {
    case EndpointProvider::Anthropic:
      return "Anthropic";
    case EndpointProvider::AzureOpenAi:
      return "AzureOpenAi";
    case EndpointProvider::Gemini:
      return "Gemini";
    case EndpointProvider::OpenAi:
      return "OpenAi";
  }
  return "OpenAi";
}

std::string_view protocol_name(EndpointProtocol protocol) {
  switch (protocol) {
    case EndpointProtocol::AnthropicMessages:
      return "AnthropicMessages";
    case EndpointProtocol::GeminiGenerateContent:
      return "GeminiGenerateContent";
    case EndpointProtocol::OpenAiResponses:
      return "OpenAiResponses";
  }
  return "OpenAiResponses";
}

// Both ids are compared exactly, case included, and must belong together: "anthropic" with
// "openai_responses" yields nothing. OpenAI and Azure OpenAI share one protocol but remain
// distinct providers.
std::optional<ProviderProtocol> provider_protocol_of(std::string_view provider, std::string_view protocol) {
  if (provider == "anthropic" && protocol == "anthropic_messages")
    return ProviderProtocol{EndpointProvider::Anthropic, EndpointProtocol::AnthropicMessages};
  if (provider == "gemini" && protocol == "gemini_generate_content")
    return ProviderProtocol{EndpointProvider::Gemini, EndpointProtocol::GeminiGenerateContent};
  if (provider == "openai" && protocol == "openai_responses")
    return ProviderProtocol{EndpointProvider::OpenAi, EndpointProtocol::OpenAiResponses};
  if (provider == "azure_openai" && protocol == "openai_responses")
    return ProviderProtocol{EndpointProvider::AzureOpenAi, EndpointProtocol::OpenAiResponses};
  return std::nullopt;
}

std::optional<std::string> provider_default_base_url(EndpointProvider provider) {
  switch (provider) {
    case EndpointProvider::Anthropic:
      return endpoints::service_base_url(endpoints::OutsideService::Anthropic);
    case EndpointProvider::Gemini:
      return endpoints::service_base_url(endpoints::OutsideService::Gemini);
    case EndpointProvider::OpenAi:
      return endpoints::service_base_url(endpoints::OutsideService::OpenAi);
    case EndpointProvider::AzureOpenAi:
      // There is no common address to fall back on, so an Azure endpoint without its own base URL
      // fails in endpoint_fields.
      return std::nullopt;
  }
  return std::nullopt;
}

// An active id that is unknown or belongs to a disabled endpoint is not an error; the first
// enabled endpoint in list order is used instead. The result points into the snapshot, so it must
// not outlive it or a change to its endpoint list, and it is null when nothing is enabled.
const settings::ModelEndpointRecord* active_model_endpoint(const settings::SettingsSnapshot& snapshot) {
  if (snapshot.active_model_endpoint_id) {
    for (const auto& endpoint : snapshot.model_endpoints)
      if (endpoint.id == *snapshot.active_model_endpoint_id && endpoint.enabled) return &endpoint;
  }
  for (const auto& endpoint : snapshot.model_endpoints)
    if (endpoint.enabled) return &endpoint;
  return nullptr;
}

namespace {

// Everything but the config, whose reading differs by caller.
std::expected<ProviderEndpoint, std::string> endpoint_fields(const settings::ModelEndpointRecord& endpoint) {
  const auto pair = provider_protocol_of(endpoint.provider, endpoint.protocol);
  // Checked first because the label in later messages and the default base URL both depend on the
  // matched provider.
  if (!pair)
    return std::unexpected(fmt::format("Model endpoint '{}' uses unsupported provider/protocol combination '{}/{}'.",
                                       endpoint.name, endpoint.provider, endpoint.protocol));
  const std::string_view label = provider_label(pair->provider);
  ProviderEndpoint out;
  out.provider = pair->provider;
  out.protocol = pair->protocol;

  if (!blank(endpoint.base_url)) {
    // Trimming serves the blank test alone; the stored text is copied unchanged, including any
    // surrounding spaces.
    out.base_url = *endpoint.base_url;
  } else if (auto fallback = provider_default_base_url(pair->provider)) {
    out.base_url = std::move(*fallback);
  } else {
    return std::unexpected(fmt::format("{} endpoint '{}' is missing a base URL", label, endpoint.name));
  }
  if (blank(endpoint.model))
    return std::unexpected(fmt::format("{} endpoint '{}' is missing a model", label, endpoint.name));
  out.model = *endpoint.model;
  if (blank(endpoint.api_key))
    return std::unexpected(fmt::format("{} endpoint '{}' is missing an API key", label, endpoint.name));
  out.api_key = *endpoint.api_key;

  out.api_version = endpoint.api_version;
  // A stored version is kept for whichever provider; the default fills in just for Anthropic, and
  // others may go on without one.
  if (!out.api_version && pair->provider == EndpointProvider::Anthropic)
    out.api_version = std::string(anthropic_default_api_version);
  return out;
}

std::expected<ProviderEndpoint, std::string> with_config(std::expected<ProviderEndpoint, std::string> out,
                                                         const settings::ModelEndpointRecord& endpoint,
                                                         nlohmann::json config) {
  // An earlier field error passes through untouched, so it takes precedence over a config that is
  // not an object.
  if (!out) return out;
  if (!config.is_object())
    return std::unexpected(fmt::format("{} endpoint '{}' config_json must be a JSON object.",
                                       provider_label(out->provider), endpoint.name));
  out->config = std::move(config);
  return out;
}

}  // namespace

std::expected<ProviderEndpoint, std::string> resolve_endpoint_record(const settings::ModelEndpointRecord& endpoint) {
  auto out = endpoint_fields(endpoint);
  // Returning here skips the parse and keeps the provider readable for the messages that follow.
  if (!out) return out;
  auto config = json::parse_json_text(endpoint.config_json);
  if (!config)
    return std::unexpected(fmt::format("{} endpoint '{}' has invalid config_json: {}", provider_label(out->provider),
                                       endpoint.name, config.error()));
  return with_config(std::move(out), endpoint, std::move(*config));
}

// For callers that already hold the parsed config: it skips the parsing step but applies the same
// field and object checks.
std::expected<ProviderEndpoint, std::string> resolve_endpoint_record(const settings::ModelEndpointRecord& endpoint,
                                                                     nlohmann::json config) {
  return with_config(endpoint_fields(endpoint), endpoint, std::move(config));
}

std::expected<ProviderEndpoint, std::string> resolve_provider_endpoint(const settings::SettingsSnapshot& snapshot) {
  const settings::ModelEndpointRecord* endpoint = active_model_endpoint(snapshot);
  if (!endpoint) return std::unexpected(std::string(no_endpoint_error));
  return resolve_endpoint_record(*endpoint);
}

}  // namespace morvane::model
