#pragma once

#include <string>
#include <vector>

#include "settings/endpoint/model_endpoint_records.hpp"
#include "utils/json/record.hpp"

namespace morvane::settings {

// The tool policy section: the default model budget of runs and three lists
// of capability ids.
struct ToolPolicySettingsRecord {
  model::ModelBudget model_budget;
  std::vector<std::string> load_from_start_ids;
  std::vector<std::string> auto_allow_write_ids;
  std::vector<std::string> auto_allow_destructive_ids;

  friend bool operator==(const ToolPolicySettingsRecord&, const ToolPolicySettingsRecord&) = default;
};

inline auto json_record(json::Of<ToolPolicySettingsRecord>) {
  return json::record<ToolPolicySettingsRecord>(
      "ToolPolicySettingsRecord",
      json::field(&ToolPolicySettingsRecord::model_budget, "modelBudget").or_default(model::ModelBudget{}),
      json::field(&ToolPolicySettingsRecord::load_from_start_ids, "loadFromStartIds").or_default(),
      json::field(&ToolPolicySettingsRecord::auto_allow_write_ids, "autoAllowWriteIds").or_default(),
      json::field(&ToolPolicySettingsRecord::auto_allow_destructive_ids, "autoAllowDestructiveIds").or_default());
}

// The default budget and three empty lists.
inline ToolPolicySettingsRecord default_tool_policy_settings() { return ToolPolicySettingsRecord{}; }

}  // namespace morvane::settings
