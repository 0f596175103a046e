#pragma once

// Shallow checks of a call's arguments against the tool's closed schema:
// required names present, undeclared names refused. Values are the tool's.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

// Remote agents are not checked here.
std::expected<void, std::string> validate_tool_arguments(const ToolDescriptor& descriptor,
                                                         const nlohmann::json& arguments);

// The named argument as given when it is a string.
std::optional<std::string> string_argument(const nlohmann::json& arguments, std::string_view name);
// The named argument when it is a whole JSON number from 0 to 2^64 - 1
// (a fraction, a sign or another kind gives nothing).
std::optional<std::uint64_t> unsigned_argument(const nlohmann::json& arguments, std::string_view name);
// Trimmed and not blank, else "Argument '{}' is required.".
std::expected<std::string, std::string> required_string_argument(const nlohmann::json& arguments,
                                                                 std::string_view name);

// The schema in its closed form; an MCP tool's failure is also logged with
// its server and tool, since it fails every turn that offers the tool.
std::expected<nlohmann::json, std::string> normalized_input_schema(const ToolDescriptor& descriptor);

}  // namespace morvane::tools
