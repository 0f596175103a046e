#pragma once

// One tool a run can see: an MCP server's tool, a remote agent, a built-in
// tool or a system tool. Descriptors are values built for one run.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/connection_records.hpp"

namespace morvane::tools {

enum class ToolKind { Mcp, A2a, Internal, System };

// "mcp", "a2a", "internal" or "system".
std::string_view tool_kind_text(ToolKind kind);

// What only an MCP tool carries: where the executor sends the call.
struct McpToolTarget {
  McpServerRecord server;
  std::string server_id;
  std::string server_name;
  std::string tool_name;  // the tool's own name on its server
  std::optional<std::string> server_instructions;
};

// What only a remote agent carries.
struct A2aAgentTarget {
  A2aAgentRecord agent;
  std::string agent_id;
  std::vector<std::string> skills;
};

struct ToolDescriptor {
  ToolKind kind = ToolKind::Internal;
  std::string id;
  // The bare name: for MCP tools the tool's own name, else the tool's name.
  std::string name;
  std::string description;
  std::string effect;
  nlohmann::json input_schema = nlohmann::json::object();  // unused for agents
  bool always_load = false;
  bool concurrency_safe = false;
  bool exclusive = false;
  std::optional<McpToolTarget> mcp;  // kind Mcp only
  std::optional<A2aAgentTarget> a2a;  // kind A2a only
};

// A built-in or system tool as a definition source gives it.
ToolDescriptor builtin_tool(ToolKind kind, std::string id, std::string name, std::string description,
                            std::string effect, nlohmann::json input_schema, bool concurrency_safe, bool exclusive);

// "server.tool" for MCP tools, the name for the rest.
std::string tool_display_name(const ToolDescriptor& descriptor);

struct ToolPathTarget {
  std::string kind;  // "file", "folder" or "file_or_folder"
  bool required = true;
};

std::optional<ToolPathTarget> tool_path_target_kind(const ToolDescriptor& descriptor);

// The JSON form saved with queued calls; keys in byte order.
nlohmann::json serialize_tool_descriptor(const ToolDescriptor& descriptor);

// Whether the name is one of the descriptor's aliases (display name,
// model-facing name, bare name, and "mcp:" + display name for MCP tools).
bool match_mcp_tool_name(const ToolDescriptor& descriptor, std::string_view name);

// The first exact id match, else the one alias match. Fails with "Tool '{}'
// is not visible in this run." or "Tool '{}' is ambiguous in this run. Use
// the canonical tool id instead.".
std::expected<std::reference_wrapper<const ToolDescriptor>, std::string> resolve_visible_tool(
    const std::vector<ToolDescriptor>& descriptors, std::string_view name);

// The descriptor of a remote agent from its record and card summary.
ToolDescriptor a2a_capabilities(const A2aAgentRecord& agent, const A2aAgentCardSummary& card);

}  // namespace morvane::tools
