/*
 * Asks a provider how many input tokens a request body holds, and decides separately whether it
 * may be asked. That decision reads the stored endpoint config first and falls back to comparing
 * hosts; count_provider_input_tokens does not consult it, so this is left to the caller. A count
 * builds a trimmed or wrapped request, sends it, requires a 2xx JSON reply and takes one positive
 * number from it. A failing step ends the count with its error text, and the outcome passes
 * through key redaction before the caller gets it.
 */
#include "model/detail/service/input_tokens_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/detail/endpoint/model_endpoint_urls.hpp"
#include "net/service_endpoints.hpp"
#include "model/records/json_members.hpp"
#include "model/transport/key_redaction.hpp"
#include "model/detail/transport/model_transport.hpp"
#include "net/url_host.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/text.hpp"

namespace morvane::model {
namespace {

// These two lists are the members copied into a count request. A member missing here, such as
// "stream", is dropped without an error, so a new body member that affects the count has to be
// added.
constexpr std::array<std::string_view, 9> anthropic_count_members = {
    "model", "messages", "system", "tools", "tool_choice", "thinking", "output_config", "cache_control",
    "context_management"};
constexpr std::array<std::string_view, 10> openai_count_members = {
    "model", "input", "instructions", "tools", "tool_choice", "text", "reasoning", "truncation", "personality",
    "parallel_tool_calls"};

// Decides for a config that says nothing: the base URL's host must equal the provider's public
// host, so a proxy or a private gateway is not asked unless the config turns counting on.
bool counts_by_default(const ProviderEndpoint& endpoint) {
  endpoints::OutsideService service{};
  switch (endpoint.provider) {
    case EndpointProvider::Anthropic:
      service = endpoints::OutsideService::Anthropic;
      break;
    case EndpointProvider::Gemini:
      service = endpoints::OutsideService::Gemini;
      break;
    case EndpointProvider::OpenAi:
      service = endpoints::OutsideService::OpenAi;
      break;
    case EndpointProvider::AzureOpenAi:
      return false;
  }
  // A URL that cannot be parsed, or names no host, is not the public host.
  const auto host = net::url_host(trim_unicode_whitespace(endpoint.base_url), true);
  return host && !host->empty() && *host == endpoints::public_service_host(service);
}

template <std::size_t N>
std::expected<nlohmann::json, std::string> keep_members(const nlohmann::json& body,
                                                        const std::array<std::string_view, N>& members) {
  // Looking up a member needs an object, so an array, string or null body is refused before the
  // loop.
  if (!body.is_object()) return std::unexpected(std::string(invalid_count_request_error));
  nlohmann::json kept = nlohmann::json::object();
  for (const std::string_view key : members) {
    // An absent member stays absent instead of being sent as null; a member that is present with a
    // null value is copied as null.
    if (const auto it = body.find(key); it != body.end()) kept[std::string(key)] = *it;
  }
  return kept;
}

// Zero is treated like a missing count, so a reply of 0 ends in an error and is not reported as a
// size.
std::optional<std::uint64_t> positive_count(const nlohmann::json& reply, std::string_view member) {
  const auto count = json_count_member(reply, member);
  return count && *count >= 1 ? count : std::nullopt;
}

std::string_view count_member(EndpointProtocol protocol) {
  return protocol == EndpointProtocol::GeminiGenerateContent ? "totalTokens" : "input_tokens";
}

}  // namespace

std::expected<bool, std::string> provider_counting_enabled(const settings::SettingsSnapshot& settings,
                                                           const ProviderEndpoint& endpoint) {
  const settings::ModelEndpointRecord* active = active_model_endpoint(settings);
  // Without an active endpoint there is no stored config to read, which is an error and not a
  // "no".
  if (!active) return std::unexpected(std::string(missing_endpoint_error));
  // The stored config: the adjusted one no longer holds countInputTokens.
  const auto config = json::parse_json_text(active->config_json);
  if (!config) return std::unexpected(config.error());
  return provider_counting_enabled(*config, endpoint);
}

std::expected<bool, std::string> provider_counting_enabled(const nlohmann::json& stored_config,
                                                           const ProviderEndpoint& endpoint) {
  if (stored_config.is_object()) {
    // Only an absent member leads to the host rule. A present value of another type, null or the
    // string "true" included, is an error, so a mistyped setting does not silently turn counting
    // on or off.
    if (const auto it = stored_config.find("countInputTokens"); it != stored_config.end()) {
      if (!it->is_boolean()) return std::unexpected(std::string(count_input_tokens_type_error));
      return it->get<bool>();
    }
  }
  return counts_by_default(endpoint);
}

// Anthropic and OpenAI bodies are cut down to their listed members, while a Gemini body is sent
// whole inside a wrapper. The key goes into the header each provider expects, so the returned
// request holds it in plain text.
std::expected<ModelHttpRequest, std::string> provider_count_request(const ProviderEndpoint& endpoint,
                                                                     const nlohmann::json& body) {
  ModelHttpRequest request;
  request.label = std::string(input_token_count_label);
  request.url = count_tokens_url(endpoint);
  switch (endpoint.protocol) {
    case EndpointProtocol::AnthropicMessages: {
      auto kept = keep_members(body, anthropic_count_members);
      if (!kept) return std::unexpected(std::move(kept.error()));
      // The version is optional in the endpoint but is dereferenced for the header below, so it
      // must be checked first.
      if (!endpoint.api_version) return std::unexpected(std::string(missing_anthropic_version_error));
      request.body = std::move(*kept);
      request.headers = {{"x-api-key", endpoint.api_key}, {"anthropic-version", *endpoint.api_version}};
      break;
    }
    case EndpointProtocol::OpenAiResponses: {
      auto kept = keep_members(body, openai_count_members);
      if (!kept) return std::unexpected(std::move(kept.error()));
      request.body = std::move(*kept);
      if (endpoint.provider == EndpointProvider::AzureOpenAi) {
        request.headers = {{"api-key", endpoint.api_key}};
      } else {
        request.headers = {{"Authorization", fmt::format("Bearer {}", endpoint.api_key)}};
      }
      break;
    }
    case EndpointProtocol::GeminiGenerateContent: {
      // Setting "model" needs an object; any other body would not be a request.
      if (!body.is_object()) return std::unexpected(std::string(invalid_count_request_error));
      // The body is copied because the wrapped request must name its model, while the caller's
      // body stays as it is. For model "m" the member becomes "models/m".
      nlohmann::json wrapped = body;
      wrapped["model"] = fmt::format("models/{}", endpoint.model);
      request.body = nlohmann::json::object({{"generateContentRequest", std::move(wrapped)}});
      request.headers = {{"x-goog-api-key", endpoint.api_key}};
      break;
    }
  }
  return request;
}

namespace {

// Returns errors as they arise, which may include text from the transport or the parser. Callers
// should go through count_provider_input_tokens, which applies the redaction.
std::expected<std::uint64_t, std::string> count_unredacted(const ModelHttpClient& client,
                                                           const ProviderEndpoint& endpoint, const nlohmann::json& body,
                                                           const async::CancellationToken& cancel) {
  const auto request = provider_count_request(endpoint, body);
  if (!request) return std::unexpected(request.error());
  const auto response = run_model_request_blocking(client, *request, cancel);
  if (!response) return std::unexpected(response.error());
  // A redirect such as 302 fails here as well. The message carries just the status, without the
  // reply's body.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("token counting returned HTTP {}", response->status));
  const auto reply = json::parse_json_text(response->body);
  if (!reply) return std::unexpected(reply.error());
  // The member's name depends on the protocol: Gemini replies with "totalTokens", the other two
  // with "input_tokens".
  const auto count = positive_count(*reply, count_member(endpoint.protocol));
  if (!count) return std::unexpected(std::string(no_valid_input_count_error));
  return *count;
}

}  // namespace

std::expected<std::uint64_t, std::string> count_provider_input_tokens(const ModelHttpClient& client,
                                                                      const ProviderEndpoint& endpoint,
                                                                      const nlohmann::json& body,
                                                                      const async::CancellationToken& cancel) {
  // The failure is kept and shown with the count; a key echoed into it must not be.
  return KeyRedaction(endpoint.api_key)(count_unredacted(client, endpoint, body, cancel));
}

}  // namespace morvane::model
