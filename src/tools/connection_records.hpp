#pragma once

// What the tool framework reads of MCP servers and remote agents. The mcp
// and a2a areas own the full records and their storage; the fields here are
// the ones the catalog and the executor need.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/a2a_run_control.hpp"

namespace morvane::tools {

// A configured MCP server as the catalog sees it (mcp::mcp_tool_view).
struct McpServerRecord {
  std::string id;
  std::string name;
  bool enabled = true;

  friend bool operator==(const McpServerRecord&, const McpServerRecord&) = default;
};

// One tool discovered on a running server, in the runtime's order.
struct McpToolRecord {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> server_instructions;
  std::string input_schema_json;
  std::optional<std::string> annotations_json;
  std::string effect;  // "read_only", "may_write" or "destructive"

  friend bool operator==(const McpToolRecord&, const McpToolRecord&) = default;
};

struct A2aAgentRecord {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;

  friend bool operator==(const A2aAgentRecord&, const A2aAgentRecord&) = default;
};

// The cached summary of an agent's card.
struct A2aAgentCardSummary {
  std::optional<std::string> description;
  std::vector<std::string> skills;

  friend bool operator==(const A2aAgentCardSummary&, const A2aAgentCardSummary&) = default;
};

struct A2aTaskCompleted {
  std::string text;
  nlohmann::json output;
};

struct A2aTaskInputRequired {
  std::string text;
  std::optional<records::A2aRunControlRequest> run_control;
  nlohmann::json output;
};

using A2aTaskOutcome = std::variant<A2aTaskCompleted, A2aTaskInputRequired>;

}  // namespace morvane::tools
