#pragma once

// Counting by the provider's own token counting endpoint, and the rule that
// decides whether an endpoint may be asked.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "settings/endpoint/provider_endpoint.hpp"
#include "model/transport/model_http.hpp"
#include "settings/settings_snapshot.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::model {

inline constexpr std::string_view input_token_count_label = "Input token count";
inline constexpr std::string_view count_input_tokens_type_error = "input.invalid: countInputTokens must be a boolean";
inline constexpr std::string_view invalid_count_request_error = "Invalid request";
inline constexpr std::string_view missing_anthropic_version_error = "Missing Anthropic version";
inline constexpr std::string_view no_valid_input_count_error = "token counting returned no valid input count";

// The stored "countInputTokens" of the active endpoint when it is a boolean;
// otherwise whether the endpoint's base URL is on its provider's public API
// host (never for Azure OpenAI).
std::expected<bool, std::string> provider_counting_enabled(const settings::SettingsSnapshot& settings,
                                                           const ProviderEndpoint& endpoint);

// The same from the active endpoint's stored config, already parsed.
std::expected<bool, std::string> provider_counting_enabled(const nlohmann::json& stored_config,
                                                           const ProviderEndpoint& endpoint);

// The request the provider's counting endpoint is sent.
std::expected<ModelHttpRequest, std::string> provider_count_request(const ProviderEndpoint& endpoint,
                                                                     const nlohmann::json& body);

std::expected<std::uint64_t, std::string> count_provider_input_tokens(const ModelHttpClient& client,
                                                                      const ProviderEndpoint& endpoint,
                                                                      const nlohmann::json& body,
                                                                      const async::CancellationToken& cancel);

}  // namespace morvane::model
