/*
 * Builds the settings, requests and bodies that the token tests start from. A record goes into a
 * snapshot, and from the snapshot a prepared request can be made that carries a body chosen by the
 * test in place of one built from messages.
 */
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "model/service/input_tokens_estimate.hpp"
#include "model/detail/service/input_tokens_provider.hpp"
#include "model/service/provider_request.hpp"

namespace morvane::model::test {

// Only the provider "azure_openai" gets an api_version; for others it keeps its default.
inline settings::ModelEndpointRecord endpoint_record(std::string provider, std::string protocol, std::string model,
                                                     std::string config_json = "{}",
                                                     std::optional<std::string> base_url = std::nullopt) {
  settings::ModelEndpointRecord record;
  record.id = "ep-1";
  record.name = "Endpoint";
  record.provider = std::move(provider);
  record.protocol = std::move(protocol);
  record.model = std::move(model);
  record.base_url = std::move(base_url);
  record.api_key = "test-key";
  record.auth_kind = "api_key";
  record.config_json = std::move(config_json);
  if (record.provider == "azure_openai") record.api_version = "2025-04-01-preview";
  return record;
}

inline settings::SettingsSnapshot snapshot_with(settings::ModelEndpointRecord record) {
  settings::SettingsSnapshot snapshot;
  snapshot.model_endpoints = {std::move(record)};
  return snapshot;
}

// The request as preparation would hand it on, with a body of the test's own.
inline PreparedProviderRequest prepared_with_body(const settings::SettingsSnapshot& settings, nlohmann::json body) {
  auto endpoint = resolve_provider_endpoint(settings);
  auto budget = resolve_endpoint_model_budget(settings);
  // The error is streamed only when the check fails, so it is not read from a result that holds a
  // value. EXPECT is used because ASSERT cannot return from a function that has a return value;
  // the test goes on with an empty request.
  EXPECT_TRUE(endpoint) << endpoint.error();
  EXPECT_TRUE(budget) << budget.error();
  if (!endpoint || !budget) return {};
  const auto counting = provider_counting_enabled(settings, *endpoint);
  EXPECT_TRUE(counting) << counting.error();
  if (!counting) return {};
  // This must come before the endpoint is moved into the request below.
  adjust_provider_config(endpoint->config, endpoint->protocol, budget->output_tokens);
  PreparedProviderRequest prepared{std::move(*endpoint), {}, {}, *budget, *counting, {}};
  set_provider_body(prepared, std::move(body));
  return prepared;
}

// A body whose compact JSON text is exactly `bytes` long (at least 12).
inline nlohmann::json body_of_bytes(std::size_t bytes) {
  // {"input":""} takes 12 bytes, so 3000 gives 2988 letters. Below 12 the unsigned subtraction
  // would wrap.
  return nlohmann::json{{"input", std::string(bytes - 12, 'x')}};
}

}  // namespace morvane::model::test
