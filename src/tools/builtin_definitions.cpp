/*
 * Builds tool descriptors and the JSON schema pieces that describe their arguments. The read-only
 * constructor and the exclusive one call builtin_tool with opposite scheduling flags, and the
 * write and destructive constructors go through the exclusive one with a fixed effect. The schema
 * helpers return plain JSON values that nest: property helpers supply the members, and an object
 * helper closes them against unknown arguments.
 */
#include "tools/builtin_definitions.hpp"

namespace morvane::tools {

ToolDescriptor read_only_tool_definition(std::string id, std::string description, nlohmann::json input_schema) {
  // The copy needs its own statement: id is moved in the call below, and the order in which
  // arguments are evaluated is not fixed.
  std::string name = id;
  return builtin_tool(ToolKind::Internal, std::move(id), std::move(name), std::move(description), "read_only",
                      std::move(input_schema), true, false);
}

ToolDescriptor exclusive_tool_definition(std::string id, std::string description, std::string effect,
                                         nlohmann::json input_schema) {
  std::string name = id;
  // The closing flags are concurrency-safe, then exclusive; both are bool, so a swap would
  // compile.
  return builtin_tool(ToolKind::Internal, std::move(id), std::move(name), std::move(description), std::move(effect),
                      std::move(input_schema), false, true);
}

ToolDescriptor write_tool_definition(std::string id, std::string description, nlohmann::json input_schema) {
  return exclusive_tool_definition(std::move(id), std::move(description), "write", std::move(input_schema));
}

ToolDescriptor destructive_tool_definition(std::string id, std::string description, nlohmann::json input_schema) {
  return exclusive_tool_definition(std::move(id), std::move(description), "destructive", std::move(input_schema));
}

nlohmann::json object_schema_listing_required(nlohmann::json properties, const std::vector<std::string>& required) {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties", std::move(properties)},
          {"required", required}};
}

// Marks none of the three as required, since a file may be named by one of them; a caller sets its
// own rule.
nlohmann::json file_reference_properties() {
  return {{"path", typed_property("string", "Approved local path or morvane-file:// reference.")},
          {"fileRef", typed_property("string")},
          {"referenceUrl", typed_property("string")}};
}

nlohmann::json object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required) {
  nlohmann::json schema = {{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
  // With no names the key is left out altogether, unlike in object_schema_listing_required, which
  // would write an empty array.
  if (required.size() > 0) {
    nlohmann::json names = nlohmann::json::array();
    for (const auto name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  return schema;
}

nlohmann::json typed_property(std::string_view type, std::optional<std::string_view> description) {
  // The double braces make an object with one member, not an array of two strings.
  nlohmann::json property = {{"type", type}};
  if (description) property["description"] = *description;
  return property;
}

nlohmann::json boolean_property(bool default_value, std::optional<std::string_view> description) {
  nlohmann::json property = typed_property("boolean", description);
  // Written even for false, so the schema states the default explicitly.
  property["default"] = default_value;
  return property;
}

nlohmann::json integer_property(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                                std::optional<std::int64_t> default_value) {
  nlohmann::json property = {{"type", "integer"}};
  // The optional is tested, not the number, so a bound of 0 is kept: minimum 0, no maximum and
  // default 10 give "minimum": 0 and "default": 10, with no "maximum" key.
  if (minimum) property["minimum"] = *minimum;
  if (maximum) property["maximum"] = *maximum;
  if (default_value) property["default"] = *default_value;
  return property;
}

}  // namespace morvane::tools
