/*
 * Thin wrappers that fix the record type for the shared JSON codec, so callers need not use its
 * templates.
 */
#include "settings/endpoint/model_endpoint_records.hpp"

#include "utils/json/codec.hpp"

namespace morvane::model {

std::string model_budget_to_json_text(const ModelBudget& budget) { return json::to_json_text(budget); }

std::expected<ModelBudget, std::string> model_budget_from_json_text(std::string_view text) {
  return json::from_json_text<ModelBudget>(text);
}

// The fallback is the built-in ModelBudget with its member initialisers, not the default budget
// held in a settings snapshot.
ModelBudget model_budget_or_default(const std::optional<ModelBudget>& budget) { return budget.value_or(ModelBudget{}); }

std::expected<ModelEndpointSnapshot, std::string> model_endpoint_snapshot_de(std::string_view text) {
  return json::from_json_text<ModelEndpointSnapshot>(text);
}

}  // namespace morvane::model
