#pragma once

// The exact provider request body of a turn for the active model endpoint,
// with the endpoint record the sending client needs and the figures a turn
// checks it by, all from one reading of the endpoint's config.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/endpoint/provider_endpoint.hpp"
#include "settings/endpoint/model_endpoint_records.hpp"
#include "model/records/model_turn_request.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::model {

inline constexpr std::string_view output_limit_zero_error = "input.invalid: output limit must be positive";
inline constexpr std::string_view output_limit_budget_error = "input.invalid: output limit exceeds model budget";

struct PreparedProviderRequest {
  // Its config is the adjusted one: application-only members taken out and
  // the turn's output limit written under the protocol's keys.
  ProviderEndpoint endpoint;
  nlohmann::json body;
  // The body's compact JSON text, written once: what is counted, digested
  // and sent. set_provider_body keeps the two together.
  std::string body_text;
  // The endpoint's effective token budget.
  ModelBudget budget;
  // Whether the provider may be asked to count the body's input tokens.
  bool count_input_tokens = false;
  // The local estimate of the body, before any learned correction.
  LocalTokenEstimate estimate;
};

// Sets the body, writes its text once and estimates it from that text.
void set_provider_body(PreparedProviderRequest& prepared, nlohmann::json body);

// The endpoint config as a provider may see it, with `output_limit` written
// under the protocol's own keys. `config` must be an object.
void adjust_provider_config(nlohmann::json& config, EndpointProtocol protocol, std::uint64_t output_limit);

// Without `output_limit` the budget's outputTokens is used; a given limit
// must be positive and may not exceed it.
std::expected<PreparedProviderRequest, std::string> prepare_provider_request(
    const settings::SettingsSnapshot& settings, const ModelTurnRequest& request,
    std::optional<std::uint64_t> output_limit);

// Whether the active endpoint can be given images: its model has a verified
// local bound for them, or the provider counts the input.
std::expected<bool, std::string> endpoint_takes_images(const settings::SettingsSnapshot& settings);

// The body of prepare_provider_request without a caller limit.
std::expected<nlohmann::json, std::string> prepare_provider_request_for_turn(const settings::SettingsSnapshot& settings,
                                                                             const ModelTurnRequest& request);

}  // namespace morvane::model
