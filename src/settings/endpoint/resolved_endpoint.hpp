#pragma once

// The active endpoint's config read once: every turn asks for its budget,
// options and request target several times, and each ask parsed the stored
// config again. Results are kept per distinct endpoint record and default
// budget, so an edited endpoint is read afresh. API keys are not kept.

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "settings/endpoint/model_endpoint_records.hpp"
#include "settings/endpoint/provider_endpoint.hpp"
#include "settings/settings_snapshot.hpp"

namespace morvane::model {

struct ResolvedEndpoint {
  // The stored config_json as parsed, or the reader's error text.
  std::expected<nlohmann::json, std::string> config;
  // model_budget_of_config of the parsed config; the parse error otherwise.
  std::expected<ModelBudget, std::string> budget;
  // resolve_endpoint_record with the parsed config; the parse error otherwise.
  // Its api_key is a stand-in: the caller sets the record's own.
  std::expected<ProviderEndpoint, std::string> endpoint;
};

// The same as working each out from `record` and `default_budget` now, but
// for the key itself.
std::shared_ptr<const ResolvedEndpoint> resolved_endpoint(const settings::ModelEndpointRecord& record,
                                                          const ModelBudget& default_budget);

// The record as everything but the key's own text sees it: a key that is
// not blank becomes a stand-in, so that a copy kept for comparison holds no
// secret.
settings::ModelEndpointRecord without_api_key(const settings::ModelEndpointRecord& record);

}  // namespace morvane::model
