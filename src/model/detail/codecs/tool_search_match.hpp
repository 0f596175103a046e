#pragma once

// Matching a client-side capability search result against the deferred tools
// of the request, so that the found tools can be sent as native references.

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "model/records/model_turn_request.hpp"

namespace morvane::model {

inline constexpr std::string_view capabilities_search_tool_name = "internal_capabilities_search";

struct ToolSearchMatch {
  std::vector<std::reference_wrapper<const ModelToolDefinition>> definitions;  // into the request
  nlohmann::json output;  // the result's output without the matched "definition" members
};

ToolSearchMatch match_tool_search_definitions(const ModelTurnRequest& request, const ModelToolResult& result);

}  // namespace morvane::model
