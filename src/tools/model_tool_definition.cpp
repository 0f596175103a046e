/*
 * Converts descriptors into the name, description and parameters a model provider receives. Remote
 * agents take a short path with one fixed schema. Other tools get a base text, up to two fixed
 * hint sentences and their normalized schema, and that normalization is the only step that can
 * fail. The plan-mode helper stands apart: it filters descriptors and converts nothing.
 */
#include "tools/model_tool_definition.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/model_tool_name.hpp"
#include "tools/system_tools.hpp"
#include "tools/tool_arguments.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace morvane::tools {

namespace {

constexpr std::string_view parallel_call_advice =
    "When the user asks multiple independent factual questions that this tool can answer separately, issue multiple "
    "focused calls in the same response rather than waiting for earlier results, unless a later query depends on an "
    "earlier one. If the remaining work can be split into multiple known independent chunks or ranges for this tool, "
    "issue those calls in the same response up to the tool-call limit instead of running them one by one.";

// An empty result means that the tool has no hint; the caller then adds neither text nor a space.
std::string_view first_sentence(std::string_view id) {
  if (id == invoke_tool_id) return "Invoke one discovered capability. Request independent calls together; do not nest system tools.";
  if (id == read_skill_tool_id) return "Read full instructions for a selected visible skill.";
  if (id == capabilities_search_tool_id) {
    return "Discover visible skills, tools, and agents when the currently attached native tool schemas are not "
           "enough to complete the task. Search returns complete callable schemas and pagination.";
  }
  return {};
}

// The advice to call in parallel needs all four conditions, since it invites the model to start
// several calls at once. An MCP tool with the effect "write" falls through to the id checks and
// gets a hint only if its id matches one there.
std::string_view second_sentence(const ToolDescriptor& d) {
  if (d.kind == ToolKind::Mcp && d.effect == "read_only" && d.concurrency_safe && !d.exclusive) {
    return parallel_call_advice;
  }
  if (d.id == invoke_tool_id) return "Issue independent invoke_tool calls together when their arguments are known.";
  if (d.id == read_skill_tool_id) return "Read the selected skill before applying its instructions.";
  if (d.id == capabilities_search_tool_id) {
    return "Use the returned definitions to invoke the selected capabilities; paginate only when needed.";
  }
  return {};
}

std::string mcp_base_description(const ToolDescriptor& d) {
  std::string instructions;
  if (d.mcp && d.mcp->server_instructions) {
    // A view, so cutting the dots below shortens only what is printed and leaves the descriptor's
    // own text as it is.
    std::string_view text = *d.mcp->server_instructions;
    while (text.ends_with('.')) text.remove_suffix(1);
    // The format adds one full stop, so "Keep queries short..." ends as "Keep queries short." The
    // leading space belongs to this optional piece, so a server without instructions adds nothing
    // to the description.
    instructions = fmt::format(" Server instructions: {}.", text);
  }
  const std::string description = decode_utf8_lossy(d.description);
  return fmt::format(
      "CapabilityId: {}. CanonicalName: {}. Server: {}. Effect: {}. Follow the tool description's query-shaping "
      "instructions exactly; do not merge separate questions into one call when the tool says to keep queries "
      "focused. {}{}",
      d.id, tool_display_name(d), d.mcp ? d.mcp->server_name : std::string(), d.effect,
      trim_unicode_whitespace(description), instructions);
}

}  // namespace

// Definitions, call matching and the preload's clash test all go through this function, so a name
// offered to the model is recognized when it comes back in a call.
std::string native_api_name(const ToolDescriptor& descriptor) { return model_tool_name(descriptor); }

// The inner lists such as {"string", "null"} stay JSON arrays because their elements are not
// pairs. Those type lists let a model send null for an optional field; "task" accepts a string
// only and is the one required key.
nlohmann::json a2a_tool_parameters() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"task", {{"type", "string"}}},
            {"context", {{"type", {"string", "null"}}}},
            {"successCriteria", {{"type", {"string", "null"}}}},
            {"metadata", {{"type", {"object", "null"}}}}}},
          {"required", {"task"}}};
}

std::expected<model::ModelToolDefinition, std::string> model_tool_definition(const ToolDescriptor& d) {
  // Returns before the schema is read, so an agent's own input schema plays no part and cannot
  // cause an error. Agents get no hint sentences either.
  if (d.kind == ToolKind::A2a) return model::ModelToolDefinition{native_api_name(d), d.description, a2a_tool_parameters(), false};
  std::string description = d.kind == ToolKind::Mcp ? mcp_base_description(d) : d.description;
  // The order is fixed: for invoke_tool the description is followed by "Invoke one discovered
  // capability..." and then by "Issue independent invoke_tool calls...". A tool for which both are
  // empty keeps its base text unchanged.
  for (const auto sentence : {first_sentence(d.id), second_sentence(d)}) {
    if (sentence.empty()) continue;
    description += ' ';
    description += sentence;
  }
  auto parameters = normalized_input_schema(d);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return model::ModelToolDefinition{native_api_name(d), std::move(description), std::move(*parameters), false};
}

// All or nothing: the first schema that fails ends the conversion, and the definitions built so
// far are discarded. On success, definition i belongs to descriptor i.
std::expected<std::vector<model::ModelToolDefinition>, std::string> model_tool_definitions(
    const std::vector<ToolDescriptor>& descriptors) {
  std::vector<model::ModelToolDefinition> out;
  out.reserve(descriptors.size());
  for (const auto& d : descriptors) {
    auto definition = model_tool_definition(d);
    if (!definition) return std::unexpected(std::move(definition.error()));
    out.push_back(std::move(*definition));
  }
  return out;
}

// Appends without clearing or looking for duplicates, so a second call with the same input doubles
// the entries. The two vectors must be different objects, because push_back may move the storage
// the loop is reading. An agent is taken whatever its effect says; another tool marked "write" is
// left out.
void append_plan_mode_capabilities(std::vector<ToolDescriptor>& target, const std::vector<ToolDescriptor>& descriptors) {
  for (const auto& d : descriptors) {
    if (d.effect == "read_only" || d.kind == ToolKind::A2a) target.push_back(d);
  }
}

}  // namespace morvane::tools
