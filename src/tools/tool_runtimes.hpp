#pragma once

// The MCP and agent-to-agent runtimes as the tool framework reaches them.
// The mcp and a2a areas implement them; a copy of a handle reaches the same
// running servers and agents, and every operation accepts concurrent calls.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/connection_records.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::tools {

class McpRuntime {
 public:
  virtual ~McpRuntime() = default;
  // The tools discovered on the running server, or why there are none
  // ("MCP server '{}' is not running").
  virtual std::expected<std::vector<McpToolRecord>, std::string> server_tools(
      const McpServerRecord& server) const = 0;
  // Sends tools/call and blocks until the server answers or times out; the
  // run's token ends the wait with an "operation.cancelled:" text and stops
  // the server's work on it.
  virtual std::expected<nlohmann::json, std::string> call_tool(const McpServerRecord& server,
                                                               const std::string& tool_name,
                                                               const nlohmann::json& arguments,
                                                               const async::CancellationToken& cancel) const = 0;
};

class A2aRuntime {
 public:
  virtual ~A2aRuntime() = default;
  // The card summaries cached for these agents.
  virtual std::expected<std::vector<A2aAgentCardSummary>, std::string> agent_cards(
      const std::vector<A2aAgentRecord>& agents) const = 0;
  // Sends a new task and follows it until it completes, needs input, fails
  // or times out. Blocks the calling thread; the run's token ends the wait
  // with an "operation.cancelled:" text.
  virtual std::expected<A2aTaskOutcome, std::string> call_agent(const A2aAgentRecord& agent, const std::string& task,
                                                                const std::optional<std::string>& context,
                                                                const std::optional<std::string>& success_criteria,
                                                                const std::optional<nlohmann::json>& metadata,
                                                                const async::CancellationToken& cancel) const = 0;
  // Answers a paused remote task through the run-control extension; the
  // token ends the wait as in call_agent.
  virtual std::expected<A2aTaskOutcome, std::string> resume_run_control(const A2aAgentRecord& agent,
                                                                        const records::A2aRunControlRequest& request,
                                                                        const std::string& action,
                                                                        const async::CancellationToken& cancel) const = 0;
};

using McpRuntimeHandle = std::shared_ptr<const McpRuntime>;
using A2aRuntimeHandle = std::shared_ptr<const A2aRuntime>;

}  // namespace morvane::tools
