#pragma once

// The process-wide keeper of remote agents: their runtime statuses, the
// cards their last starts found and the cancellation signals of the remote
// tasks being followed. Nothing here is persisted; a copy shares the same
// state. Network traffic happens outside the lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "a2a/a2a_records.hpp"
#include "a2a/a2a_task_model.hpp"
#include "records/a2a_run_control.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::a2a {

inline constexpr const char* kRunningDetail = "Agent Card loaded; {} {} interface ready";
inline constexpr const char* kStoppedDetail = "Discovery cache cleared";

struct A2aDiscovery {
  A2aAgentCardSummary summary;
  // The card's text as served. Shared: a copy of the entry (a start storing
  // the card) leaves the text alone.
  std::shared_ptr<const std::string> card_text;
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
  // Whether the stored or the cached capabilities name streaming.
  bool advertises_streaming(const A2aAgentRecord& agent) const;

  // The agent as its last start loaded it, secret header values included,
  // while nothing has changed it since: calls need neither the database nor
  // the keyring. A save, delete or stop forgets it.
  std::shared_ptr<const A2aAgentRecord> loaded_agent(const std::string& agent_id) const;
  // Taken before an agent is loaded; the record is kept only when no agent
  // was forgotten in between, so a load that raced a save is never kept.
  std::uint64_t loaded_agents_mark() const;
  void keep_loaded_agent(A2aAgentRecord agent, std::uint64_t mark) const;
  void forget_loaded_agent(const std::string& agent_id) const;

  // Every wait on one remote task shares its signal until it is released.
  async::CancellationToken task_cancellation(const std::string& task_id) const;
  void release_task(const std::string& task_id) const;
  // Fires the task's signal when this process follows the task.
  void fire_task_cancellation(const std::string& task_id) const;

  // Told every snapshot of a followed task; an error text ends the wait.
  using ProgressHook = std::function<std::expected<void, std::string>(const A2aTaskSnapshot&)>;
  // Follows a task already sent until it is final (a stream first when the
  // agent streams, else polling); blocks up to the agent's timeoutSeconds.
  std::expected<A2aTaskSnapshot, std::string> run_remote_task(const A2aAgentRecord& agent, const std::string& task_id,
                                                              const ProgressHook& progress) const;
  // Sends a further message into an existing remote task.
  std::expected<A2aSendResult, std::string> send_task_message(
      const A2aAgentRecord& agent, const std::string& task_id, const std::string& context_id,
      const std::vector<nlohmann::json>& parts, const std::optional<std::string>& message_id,
      const async::CancellationToken& cancel) const;
  // Sends the user's decision on a run-control request and follows the task.
  std::expected<RemoteTaskOutcome, std::string> resume_run_control(const A2aAgentRecord& agent,
                                                                   const records::A2aRunControlRequest& request,
                                                                   const std::string& action,
                                                                   const async::CancellationToken& cancel) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morvane::a2a
