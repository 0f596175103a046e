/*
 * Turns a call written by the model into the tool to run and the arguments to run it with, or into
 * an error text the model can act on. A direct call is matched by name, checked for the reserved
 * key and validated against the tool's schema. An invoke_tool call passes the same steps as a
 * wrapper, and then its target and inner arguments are checked in turn.
 */
#include "tools/model_tool_call.hpp"

#include <fmt/format.h>

#include "records/a2a_run_control.hpp"
#include "tools/model_tool_definition.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_arguments.hpp"

namespace morvane::tools {

namespace {

// Looks at top-level keys only, which is why the inner arguments of an invoke_tool call need a
// check of their own.
bool carries_run_control(const nlohmann::json& arguments) {
  return arguments.is_object() && arguments.contains(records::run_control_arguments_key);
}

// List order decides: all three names of one descriptor are tried before the next, so an earlier
// tool's display name wins over a later tool's id. The pointer aims into the given vector, and
// null means no match.
const ToolDescriptor* match_offered(const std::vector<ToolDescriptor>& offered, std::string_view name) {
  for (const auto& d : offered) {
    if (d.id == name || native_api_name(d) == name || tool_display_name(d) == name) return &d;
  }
  return nullptr;
}

}  // namespace

std::expected<ResolvedModelToolCall, std::string> resolve_model_tool_call(const std::vector<ToolDescriptor>& offered,
                                                                          std::string_view name,
                                                                          const nlohmann::json& arguments) {
  return resolve_model_tool_call(offered, offered, name, arguments);
}

std::expected<ResolvedModelToolCall, std::string> resolve_model_tool_call(const std::vector<ToolDescriptor>& callable,
                                                                          const std::vector<ToolDescriptor>& visible,
                                                                          std::string_view name,
                                                                          const nlohmann::json& arguments) {
  const ToolDescriptor* tool = match_offered(callable, name);
  if (tool == nullptr) {
    return std::unexpected(fmt::format(
        "Native tool '{}' is unavailable or its definition changed. Search current capabilities and follow the "
        "returned nativeTool or invoke_tool route.",
        name));
  }
  // Comes before validation so that the model is told about the reserved key and does not get a
  // general schema error.
  if (carries_run_control(arguments)) return std::unexpected(std::string(reserved_run_control_key_text));
  if (auto valid = validate_tool_arguments(*tool, arguments); !valid) return std::unexpected(std::move(valid.error()));
  // The result holds a reference into `callable`, not a copy, so that vector must outlive it.
  if (tool->id != invoke_tool_id) return ResolvedModelToolCall{std::cref(*tool), arguments};

  const auto capability = arguments.find("capabilityId");
  // The type test guards get_ref, which throws when the value is not a string.
  if (capability == arguments.end() || !capability->is_string()) {
    return std::unexpected(std::string("invoke_tool requires capabilityId"));
  }
  auto target = resolve_visible_tool(visible, capability->get_ref<const std::string&>());
  if (!target) return std::unexpected(std::move(target.error()));
  if (target->get().kind == ToolKind::System) {
    return std::unexpected(std::string("System tools must be called directly, not through invoke_tool"));
  }
  const auto inner = arguments.find("arguments");
  if (inner == arguments.end()) return std::unexpected(std::string("invoke_tool requires arguments"));
  if (carries_run_control(*inner)) return std::unexpected(std::string(reserved_run_control_key_text));
  // The wrapper was validated against invoke_tool's own schema; the target's schema has to be
  // applied to the inner arguments separately.
  if (auto valid = validate_tool_arguments(target->get(), *inner); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The wrapper is dropped here, so the caller sees the target and its arguments just as after a
  // direct call.
  return ResolvedModelToolCall{*target, *inner};
}

}  // namespace morvane::tools
