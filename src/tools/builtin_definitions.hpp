#pragma once

// Constructors of built-in tool definitions and of their schema parts, shared
// by every built-in family.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// Effect "read_only", concurrency-safe, not exclusive; name = id.
ToolDescriptor read_only_tool_definition(std::string id, std::string description, nlohmann::json input_schema);
// Effect "write", exclusive, not concurrency-safe; name = id.
ToolDescriptor write_tool_definition(std::string id, std::string description, nlohmann::json input_schema);

// A closed object schema; "required" only when an argument is mandatory.
nlohmann::json object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required = {});

// {"type": type} with the description when given.
nlohmann::json typed_property(std::string_view type, std::optional<std::string_view> description = std::nullopt);

// An integer property with its bounds and default (JSON integers).
nlohmann::json integer_property(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                                std::optional<std::int64_t> default_value);

}  // namespace morvane::tools
