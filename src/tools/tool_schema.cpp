/*
 * Rewrites a tool's input schema into the closed form by recursion over a copy, leaving the
 * caller's schema as it was. normalize_tool_schema runs the recursion and then applies the
 * stricter rules for the root. normalize_schema_node and normalize_in_place call each other down
 * the tree, and the first error ends the whole run.
 */
#include "tools/tool_schema.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace morvane::tools {

namespace {

// Fills in just what is missing, so an additionalProperties of true or of a schema survives. The
// node must already be an object.
void close_object_node(nlohmann::json& node) {
  if (!node.contains("properties")) node["properties"] = nlohmann::json::object();
  if (!node.contains("required")) node["required"] = nlohmann::json::array();
  if (!node.contains("additionalProperties")) node["additionalProperties"] = false;
}

// The node is replaced after its normalized copy succeeded, so a failing node keeps its old
// content.
std::expected<void, std::string> normalize_in_place(nlohmann::json& node) {
  auto normalized = normalize_schema_node(node);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  node = std::move(*normalized);
  return {};
}

}  // namespace

bool declares_object_type(const nlohmann::json& node) {
  if (!node.is_object()) return false;
  const auto it = node.find("type");
  if (it == node.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == "object";
  if (it->is_array()) {
    for (const auto& entry : *it) {
      if (entry.is_string() && entry.get_ref<const std::string&>() == "object") return true;
    }
  }
  // A node without "type" gives false even when it has properties, so callers test "properties"
  // and "required" as well.
  return false;
}

std::expected<nlohmann::json, std::string> normalize_schema_node(const nlohmann::json& node) {
  if (node.is_array()) {
    nlohmann::json out = node;
    for (auto& element : out) {
      if (auto done = normalize_in_place(element); !done) return std::unexpected(std::move(done.error()));
    }
    return out;
  }
  // Scalars pass unchanged, which keeps boolean schemas such as true valid below the root.
  if (!node.is_object()) return node;

  nlohmann::json out = node;
  const bool has_properties = out.contains("properties");
  if (has_properties && !out.contains("type")) out["type"] = "object";
  if (has_properties) {
    auto& properties = out["properties"];
    if (!properties.is_object()) return std::unexpected(std::string("Schema properties must be an object"));
    for (auto& [name, property] : properties.items()) {
      if (auto done = normalize_in_place(property); !done) return std::unexpected(std::move(done.error()));
    }
  }
  // The contains test is needed because operator[] on a missing key would insert a null "items".
  if (out.contains("items")) {
    if (auto done = normalize_in_place(out["items"]); !done) return std::unexpected(std::move(done.error()));
  }
  for (const char* keyword : {"anyOf", "oneOf", "allOf"}) {
    if (!out.contains(keyword)) continue;
    auto& list = out[keyword];
    if (!list.is_array()) return std::unexpected(fmt::format("Schema '{}' must be an array", keyword));
    for (auto& element : list) {
      if (auto done = normalize_in_place(element); !done) return std::unexpected(std::move(done.error()));
    }
  }
  // Children are done by now, and the node itself is closed last. {"type": "object"} gains empty
  // properties, an empty required list and additionalProperties false, while {"type": "string"}
  // stays as it is.
  if (declares_object_type(out) || has_properties || out.contains("required")) close_object_node(out);
  return out;
}

std::expected<nlohmann::json, std::string> normalize_tool_schema(const nlohmann::json& schema) {
  auto normalized = normalize_schema_node(schema);
  if (!normalized) return normalized;
  nlohmann::json& root = *normalized;
  if (!root.is_object()) return std::unexpected(std::string("Tool schema root must be an object"));
  // A root made of just "anyOf" is refused here, even when its branches are objects.
  if (!declares_object_type(root) && !root.contains("properties") && !root.contains("required")) {
    return std::unexpected(std::string("Tool schema root must declare an object input"));
  }
  // Call arguments are always one object, so a root type of ["object", "null"] is narrowed to
  // "object".
  root["type"] = "object";
  close_object_node(root);
  return normalized;
}

}  // namespace morvane::tools
