/*
 * Converts a plan snapshot to a JSON value using the header's record descriptions.
 */
#include "delegation/delegation_records.hpp"

#include "utils/json/codec.hpp"

namespace morvane::delegation {

nlohmann::json plan_snapshot_to_json(const DelegationPlanSnapshot& snapshot) { return json::to_json_value(snapshot); }

}  // namespace morvane::delegation
