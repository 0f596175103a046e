/*
 * Builds a capability catalog under one node's filters and returns the visible names of its
 * process-node tools.
 */
#include "orchestrator/turn/node_tool_catalog.hpp"

#include "tools/action_normalization.hpp"

namespace morvane::orchestrator::turn {

std::expected<std::vector<std::string>, std::string> build_node_tool_catalog(tools::CatalogInputs inputs,
                                                                             const chat::NormalizedRunConfig& node_config) {
  // The inputs arrive by value, so the changes here don't reach the caller's copy.
  inputs.filters = {node_config.mcp_filter, node_config.a2a_filter, node_config.skill_filter};
  inputs.document_tools.reset();
  auto catalog = tools::build_capability_catalog(inputs);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return tools::visible_tool_names(catalog->process_node_tools);
}

}  // namespace morvane::orchestrator::turn
