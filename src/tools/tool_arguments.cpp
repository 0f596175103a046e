/*
 * Checks a call's arguments against its tool's normalized schema and reads single values out of an
 * arguments object. The check looks at top-level names and never at the kind of a value, so the
 * readers test the kind themselves and report a mismatch instead of letting the JSON library
 * throw. The readers know nothing of the schema and can be used without the check.
 */
#include "tools/tool_arguments.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/tool_schema.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::tools {

// The schema is normalized anew on every call, with no cache. The error goes back to the caller
// whether or not it was logged.
std::expected<nlohmann::json, std::string> normalized_input_schema(const ToolDescriptor& descriptor) {
  auto schema = normalize_tool_schema(descriptor.input_schema);
  if (!schema && descriptor.kind == ToolKind::Mcp && descriptor.mcp) {
    log_line("tools", fmt::format("MCP server '{}' tool '{}' has an unusable input schema: {}",
                                  escape_control_characters(descriptor.mcp->server_name),
                                  escape_control_characters(descriptor.mcp->tool_name), schema.error()));
  }
  return schema;
}

std::expected<void, std::string> validate_tool_arguments(const ToolDescriptor& descriptor,
                                                         const nlohmann::json& arguments) {
  // This must come before the schema step: a2a_capabilities gives agents a null schema, which
  // normalization would refuse.
  if (descriptor.kind == ToolKind::A2a) return {};
  auto schema = normalized_input_schema(descriptor);
  if (!schema) return std::unexpected(std::move(schema.error()));
  if (!arguments.is_object()) return std::unexpected(std::string("Tool arguments must be a JSON object."));

  if (const auto it = schema->find("required"); it != schema->end() && it->is_array()) {
    for (const auto& name : *it) {
      if (!name.is_string()) continue;
      const auto& text = name.get_ref<const std::string&>();
      // Presence is enough here, so {"id": null} satisfies a required "id".
      if (!arguments.contains(text)) {
        return std::unexpected(
            fmt::format("Tool '{}' is missing required argument '{}'.", descriptor.id, text));
      }
    }
  }
  const auto properties = schema->find("properties");
  // An empty "properties" counts as declaring nothing. A schema of just {"type": "object"}
  // therefore lets extra arguments pass, although normalization has added additionalProperties
  // false to it.
  const bool declared = properties != schema->end() && properties->is_object() && !properties->empty();
  const auto additional = schema->find("additionalProperties");
  // Just the literal false closes the object; true or a schema in its place lets undeclared names
  // through.
  const bool closed = additional != schema->end() && additional->is_boolean() && !additional->get<bool>();
  if (declared && closed) {
    for (const auto& [key, value] : arguments.items()) {
      if (!properties->contains(key)) {
        return std::unexpected(fmt::format("Tool '{}' does not accept argument '{}'.", descriptor.id, key));
      }
    }
  }
  return {};
}

std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> unsigned_argument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(name);
  if (it == arguments.end()) return std::nullopt;
  // The unsigned case must come first, because is_number_integer is also true for unsigned values
  // and 2^64 - 1 read as int64 would turn negative. The signed case is for values built in code:
  // nlohmann::json(5) holds a signed 5, while a parsed 5 is unsigned.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::expected<std::string, std::string> required_string_argument(const nlohmann::json& arguments,
                                                                 std::string_view name) {
  if (auto value = string_argument(arguments, name)) {
    // Invalid UTF-8 is replaced before trimming, so the result may differ from the argument in
    // more than its outer blanks. A wrong kind, an absent name and a blank text share one error.
    const std::string text = decode_utf8_lossy(*value);
    const auto trimmed = trim_unicode_whitespace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(fmt::format("Argument '{}' is required.", name));
}

}  // namespace morvane::tools
