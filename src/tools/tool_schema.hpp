#pragma once

// Tool input schemas in one closed form: every object node has "properties",
// "required" and "additionalProperties" (false unless it said otherwise), and
// the root is an object schema. The model is offered the same form that
// argument validation enforces.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace morvane::tools {

// "type" is "object" or an array holding "object".
bool declares_object_type(const nlohmann::json& node);

std::expected<nlohmann::json, std::string> normalize_schema_node(const nlohmann::json& node);

// Fails with "Tool schema root must be an object" or "Tool schema root must
// declare an object input", or with a node's error.
std::expected<nlohmann::json, std::string> normalize_tool_schema(const nlohmann::json& schema);

}  // namespace morvane::tools
