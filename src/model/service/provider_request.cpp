#include "model/service/provider_request.hpp"

#include <array>

#include "model/codecs/anthropic_codec.hpp"
#include "model/codecs/gemini_codec.hpp"
#include "model/codecs/openai_responses_codec.hpp"
#include "settings/endpoint/model_endpoint_options.hpp"
#include "settings/endpoint/resolved_endpoint.hpp"
#include "model/detail/service/input_tokens_provider.hpp"
#include "utils/json/text_reader.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::model {
namespace {

// They steer this application (budget, counting, tool search, media limit)
// and never reach a provider.
constexpr std::array<std::string_view, 4> application_only_members = {"contextBudget", "countInputTokens",
                                                                      "nativeToolSearch", "maxMediaItems"};

std::expected<nlohmann::json, std::string> build_body(const ProviderEndpoint& endpoint,
                                                      const ModelTurnRequest& request) {
  switch (endpoint.protocol) {
    case EndpointProtocol::AnthropicMessages:
      return anthropic_codec(endpoint, request);
    case EndpointProtocol::GeminiGenerateContent:
      return gemini_codec(endpoint, request);
    case EndpointProtocol::OpenAiResponses:
      break;
  }
  auto codec_body = openai_responses_codec(request);
  if (!codec_body) return std::unexpected(std::move(codec_body.error()));
  return openai_responses_body(endpoint, std::move(*codec_body));
}

// `with_estimate` off leaves the estimate empty, for callers after the body alone.
std::expected<PreparedProviderRequest, std::string> prepare_request(const settings::SettingsSnapshot& settings,
                                                                    const ModelTurnRequest& request,
                                                                    std::optional<std::uint64_t> output_limit,
                                                                    bool with_estimate) {
  const settings::ModelEndpointRecord* active = active_model_endpoint(settings);
  if (!active) return std::unexpected(std::string(no_endpoint_budget_error));
  // Budget, endpoint and counting rule from the stored config as read once.
  const auto resolved = resolved_endpoint(*active, settings.tool_policy.model_budget);
  const auto& config = resolved->config;
  if (!config) return std::unexpected(config.error());
  const auto& budget = resolved->budget;
  if (!budget) return std::unexpected(budget.error());
  std::uint64_t limit = budget->output_tokens;
  if (output_limit) {
    if (*output_limit == 0) return std::unexpected(std::string(output_limit_zero_error));
    if (*output_limit > budget->output_tokens) return std::unexpected(std::string(output_limit_budget_error));
    limit = *output_limit;
  }
  if (!resolved->endpoint) return std::unexpected(resolved->endpoint.error());
  auto endpoint = resolved->endpoint;
  endpoint->api_key = *active->api_key;
  auto counting = provider_counting_enabled(*config, *endpoint);
  if (!counting) return std::unexpected(std::move(counting.error()));
  adjust_provider_config(endpoint->config, endpoint->protocol, limit);
  auto body = build_body(*endpoint, request);
  if (!body) return std::unexpected(std::move(body.error()));
  PreparedProviderRequest prepared{std::move(*endpoint), {}, {}, *budget, *counting, {}};
  if (with_estimate)
    set_provider_body(prepared, std::move(*body));
  else
    prepared.body = std::move(*body);
  return prepared;
}

}  // namespace

void set_provider_body(PreparedProviderRequest& prepared, nlohmann::json body) {
  prepared.body = std::move(body);
  prepared.body_text = json::write_json_compact(prepared.body);
  prepared.estimate = local_input_token_estimate(prepared.endpoint, prepared.body, prepared.body_text);
}

void adjust_provider_config(nlohmann::json& config, EndpointProtocol protocol, std::uint64_t output_limit) {
  for (const std::string_view key : application_only_members) {
    if (const auto it = config.find(key); it != config.end()) config.erase(it);
  }
  switch (protocol) {
    case EndpointProtocol::AnthropicMessages:
      config["max_tokens"] = output_limit;
      break;
    case EndpointProtocol::GeminiGenerateContent: {
      nlohmann::json& generation = config["generationConfig"];
      if (!generation.is_object()) generation = nlohmann::json::object();
      generation["maxOutputTokens"] = output_limit;
      // The codec copies top-level settings over generationConfig.
      config["maxOutputTokens"] = output_limit;
      break;
    }
    case EndpointProtocol::OpenAiResponses:
      config["max_output_tokens"] = output_limit;
      config["include"] = nlohmann::json::array({"reasoning.encrypted_content"});
      break;
  }
}

std::expected<PreparedProviderRequest, std::string> prepare_provider_request(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& request,
    std::optional<std::uint64_t> output_limit) {
  return prepare_request(settings, request, output_limit, true);
}

std::expected<nlohmann::json, std::string> prepare_provider_request_for_turn(const settings::SettingsSnapshot& settings,
                                                                             const ModelTurnRequest& request) {
  auto prepared = prepare_request(settings, request, std::nullopt, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return std::move(prepared->body);
}

std::expected<bool, std::string> endpoint_takes_images(const settings::SettingsSnapshot& settings) {
  const settings::ModelEndpointRecord* active = active_model_endpoint(settings);
  if (!active) return std::unexpected(std::string(no_endpoint_budget_error));
  const auto resolved = resolved_endpoint(*active, settings.tool_policy.model_budget);
  const auto& config = resolved->config;
  if (!config) return std::unexpected(config.error());
  const auto& endpoint = resolved->endpoint;
  if (!endpoint) return std::unexpected(endpoint.error());
  auto counting = provider_counting_enabled(*config, *endpoint);
  if (!counting) return std::unexpected(std::move(counting.error()));
  return *counting || image_token_cost(endpoint->protocol, endpoint->model, std::nullopt).verified;
}

}  // namespace morvane::model
