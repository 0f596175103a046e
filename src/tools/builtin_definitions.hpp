#pragma once

// Constructors of built-in tool definitions and of their schema parts, shared
// by every built-in family.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// Effect "read_only", concurrency-safe, not exclusive; name = id.
ToolDescriptor read_only_tool_definition(std::string id, std::string description, nlohmann::json input_schema);
// The given effect, exclusive, not concurrency-safe; name = id. The schema is
// taken as it is.
ToolDescriptor exclusive_tool_definition(std::string id, std::string description, std::string effect,
                                         nlohmann::json input_schema);
// Effect "write".
ToolDescriptor write_tool_definition(std::string id, std::string description, nlohmann::json input_schema);
// The same with effect "destructive".
ToolDescriptor destructive_tool_definition(std::string id, std::string description, nlohmann::json input_schema);

// A closed object schema; "required" only when an argument is mandatory.
nlohmann::json object_schema(nlohmann::json properties, std::initializer_list<std::string_view> required = {});

// A closed object schema whose "required" is always present, empty or not.
nlohmann::json object_schema_listing_required(nlohmann::json properties, const std::vector<std::string>& required);

// "path", "fileRef" and "referenceUrl": how a document tool names its file.
nlohmann::json file_reference_properties();

// {"type": type} with the description when given.
nlohmann::json typed_property(std::string_view type, std::optional<std::string_view> description = std::nullopt);

// A boolean property with its default and the description when given.
nlohmann::json boolean_property(bool default_value, std::optional<std::string_view> description = std::nullopt);

// An integer property with its bounds and default (JSON integers).
nlohmann::json integer_property(std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum,
                                std::optional<std::int64_t> default_value);

}  // namespace morvane::tools
