#pragma once

// Remote agents as a run's tool calls reach them: the cards of started
// agents for the catalog, and calls and run-control decisions over the
// stored agent with its secret headers read at each call.

#include <expected>
#include <string>
#include <vector>

#include "a2a/a2a_agent_operations.hpp"
#include "tools/connection_records.hpp"
#include "tools/tool_runtimes.hpp"

namespace morvane::a2a {

class A2aToolRuntime final : public tools::A2aRuntime {
 public:
  explicit A2aToolRuntime(A2aService service) : service_(std::move(service)) {}

  std::expected<std::vector<tools::A2aAgentCardSummary>, std::string> agent_cards(
      const std::vector<tools::A2aAgentRecord>& agents) const override;
  std::expected<tools::A2aTaskOutcome, std::string> call_agent(const tools::A2aAgentRecord& agent,
                                                               const std::string& task,
                                                               const std::optional<std::string>& context,
                                                               const std::optional<std::string>& success_criteria,
                                                               const std::optional<nlohmann::json>& metadata,
                                                               const async::CancellationToken& cancel) const override;
  std::expected<tools::A2aTaskOutcome, std::string> resume_run_control(
      const tools::A2aAgentRecord& agent, const records::A2aRunControlRequest& request, const std::string& action,
      const async::CancellationToken& cancel) const override;

 private:
  A2aService service_;
};

// The stored agents as the catalog lists them (no secrets read).
std::expected<std::vector<tools::A2aAgentRecord>, std::string> a2a_tool_views(const db::DbHandle& db);

// What the tool executor stores: the text for the model, the raw reply beside it.
tools::A2aTaskOutcome a2a_tool_outcome(RemoteTaskOutcome outcome);

}  // namespace morvane::a2a
