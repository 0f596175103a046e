#pragma once

// A tool call as the model sent it, resolved against the tools offered in
// the turn: the named tool, or the capability an invoke_tool call names.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tool_descriptor.hpp"

namespace morvane::tools {

struct ResolvedModelToolCall {
  std::reference_wrapper<const ToolDescriptor> tool;
  nlohmann::json arguments;
};

inline constexpr std::string_view reserved_run_control_key_text =
    "Tool arguments may not include '_morvaneA2aRunControl'; that key is reserved for remote approval answers the "
    "user gave.";

// Matches the call name to an offered tool (id, API name, display name),
// validates its arguments, and unwraps invoke_tool. A model never writes the
// run-control continuation key: only an answered approval does, so it is
// refused here, where nothing but model calls pass.
std::expected<ResolvedModelToolCall, std::string> resolve_model_tool_call(const std::vector<ToolDescriptor>& offered,
                                                                          std::string_view name,
                                                                          const nlohmann::json& arguments);

// The same where the model may name only `callable` tools directly and
// reaches the rest of `visible` through invoke_tool.
std::expected<ResolvedModelToolCall, std::string> resolve_model_tool_call(const std::vector<ToolDescriptor>& callable,
                                                                          const std::vector<ToolDescriptor>& visible,
                                                                          std::string_view name,
                                                                          const nlohmann::json& arguments);

}  // namespace morvane::tools
