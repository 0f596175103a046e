#pragma once

// The process-wide keeper of remote agents: their runtime statuses and the
// cards their last starts found. Nothing here is persisted; a copy shares
// the same state. Network traffic happens outside the lock.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/a2a_records.hpp"

namespace morvane::a2a {

inline constexpr const char* kRunningDetail = "Agent Card loaded; {} {} interface ready";
inline constexpr const char* kStoppedDetail = "Discovery cache cleared";

struct A2aDiscovery {
  A2aAgentCardSummary summary;
  nlohmann::json card;
  // The card URL the card came from: the entry serves only while the agent keeps it.
  std::string card_url;
};

class A2aRuntime {
 public:
  A2aRuntime();

  // Fetches and checks the agent's card (blocking); a failure marks the
  // agent "error" and leaves its earlier card in place.
  std::expected<A2aRuntimeStatus, std::string> start_agent(const A2aAgentRecord& agent) const;
  std::expected<A2aRuntimeStatus, std::string> stop_agent(const std::string& agent_id) const;
  std::expected<void, std::string> mark_failed(const std::string& agent_id, const std::string& detail) const;
  // One per agent in order; an agent never started reads "stopped" without detail.
  std::vector<A2aRuntimeStatus> list_statuses(const std::vector<A2aAgentRecord>& agents) const;
  // The cached summaries of the agents whose card came from their current card URL.
  std::vector<A2aAgentCardSummary> agent_cards(const std::vector<A2aAgentRecord>& agents) const;
  std::optional<A2aDiscovery> cached_discovery(const std::string& agent_id) const;
  // The JSON-RPC endpoint: the stored one, else the cached one, else a live discovery.
  std::expected<std::string, std::string> discover_agent(const A2aAgentRecord& agent) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morvane::a2a
