#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

using nlohmann::json;

ToolDescriptor read_only_tool_definition(std::string id, std::string description, json input_schema) {
  std::string name = id;
  return builtin_tool(ToolKind::Internal, std::move(id), std::move(name), std::move(description), "read_only",
                      std::move(input_schema), true, false);
}

ToolDescriptor exclusive_tool_definition(std::string id, std::string description, std::string effect,
                                         json input_schema) {
  std::string name = id;
  return builtin_tool(ToolKind::Internal, std::move(id), std::move(name), std::move(description), std::move(effect),
                      std::move(input_schema), false, true);
}

ToolDescriptor write_tool_definition(std::string id, std::string description, json input_schema) {
  return exclusive_tool_definition(std::move(id), std::move(description), "write", std::move(input_schema));
}

ToolDescriptor destructive_tool_definition(std::string id, std::string description, json input_schema) {
  return exclusive_tool_definition(std::move(id), std::move(description), "destructive", std::move(input_schema));
}

json object_schema_listing_required(json properties, const std::vector<std::string>& required) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties", std::move(properties)},
          {"required", required}};
}

json file_reference_properties() {
  return {{"path", typed_property("string", "Approved local path or morvane-file:// reference.")},
          {"fileRef", typed_property("string")},
          {"referenceUrl", typed_property("string")}};
}

json object_schema(json properties, std::initializer_list<std::string_view> required) {
  json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    json names = json::array();
    for (const auto name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

json typed_property(std::string_view type, std::optional<std::string_view> description) {
  json property = {{"type", type}};
  if (description) property["description"] = *description;
  return property;
}

json boolean_property(bool default_value, std::optional<std::string_view> description) {
  json property = typed_property("boolean", description);
  property["default"] = default_value;
  return property;
}

json integer_property(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                      std::optional<std::int64_t> default_value) {
  json property = {{"type", "integer"}};
  if (minimum) property["minimum"] = *minimum;
  if (maximum) property["maximum"] = *maximum;
  if (default_value) property["default"] = *default_value;
  return property;
}

}  // namespace morvane::tools
