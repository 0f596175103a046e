#pragma once

// The tools a process node will see, listed for its diagnostics before its
// loop starts.

#include <expected>
#include <string>
#include <vector>

#include "chat/run_config_storage.hpp"
#include "tools/capability_catalog.hpp"

namespace morvane::orchestrator::turn {

// The display names of the process-node list of a catalog built with the
// node's filters and without settings, in catalog order.
std::expected<std::vector<std::string>, std::string> build_node_tool_catalog(tools::CatalogInputs inputs,
                                                                             const chat::NormalizedRunConfig& node_config);

}  // namespace morvane::orchestrator::turn
