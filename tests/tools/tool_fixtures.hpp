/*
 * Supplies small descriptors for the tool tests, one kind through builtin_tool and the other
 * filled in field by field.
 */
#pragma once

// Descriptors for tests, built the way the catalog builds them.

#include <string>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools::test {

inline ToolDescriptor internal_tool(std::string id, std::string effect = "read_only",
                                    nlohmann::json schema = {{"type", "object"}}) {
  // The id is copied rather than moved because it is needed three times, the last time to build
  // the description.
  return builtin_tool(ToolKind::Internal, id, id, id + " tool", std::move(effect), std::move(schema), true, false);
}

inline ToolDescriptor mcp_tool(const std::string& server_id, const std::string& server_name, const std::string& tool,
                               std::string effect = "read_only", nlohmann::json schema = {{"type", "object"}}) {
  ToolDescriptor d;
  d.kind = ToolKind::Mcp;
  d.id = "mcp:" + server_id + ":" + tool;
  d.name = tool;
  d.description = tool + " does things";
  d.effect = std::move(effect);
  d.input_schema = std::move(schema);
  // Reads d.effect because the parameter has already been moved from. "read_only" gives
  // concurrency_safe true and exclusive false; another effect flips both.
  d.concurrency_safe = d.effect == "read_only";
  d.exclusive = !d.concurrency_safe;
  d.mcp = McpToolTarget{McpServerRecord{server_id, server_name, true}, server_id, server_name, tool, std::nullopt};
  return d;
}

}  // namespace morvane::tools::test
