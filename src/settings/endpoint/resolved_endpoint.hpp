#pragma once

// The active endpoint's config read once: every turn asks for its budget,
// options and request target several times, and each ask parsed the stored
// config again. Results are kept per distinct endpoint record and default
// budget, so an edited endpoint is read afresh.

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
  std::expected<ProviderEndpoint, std::string> endpoint;
};

// The same as working each out from `record` and `default_budget` now.
std::shared_ptr<const ResolvedEndpoint> resolved_endpoint(const settings::ModelEndpointRecord& record,
                                                          const ModelBudget& default_budget);

}  // namespace morvane::model
