/*
 * Keeps what the process knows about remote agents in maps behind one mutex, and fetches and
 * checks agent cards for it. A start stores the card it found together with a status; endpoint and
 * streaming lookups read that card when the agent record itself has no answer. Slow work such as
 * fetching, URL checks and cancelling runs with the mutex free, so state may change between two
 * locked sections of one method. Loading an agent record follows a fixed order: take the mark,
 * load, then offer the record with that mark.
 */
#include "a2a/a2a_runtime.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "a2a/a2a_validation.hpp"
#include "a2a/agent_card.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"

namespace morvane::a2a {

// The mutex guards each member below. The maps are keyed by agent id, except task_signals, which
// is keyed by task id.
struct A2aRuntime::State {
  std::mutex mutex;
  std::map<std::string, A2aRuntimeStatus> statuses;
  std::map<std::string, A2aDiscovery> discoveries;
  std::map<std::string, async::CancellationToken> task_signals;
  // Shared pointers to const records: a caller still using one keeps it alive after the entry is
  // erased or replaced.
  std::map<std::string, std::shared_ptr<const A2aAgentRecord>> loaded_agents;
  // The endpoint of each agent that last passed the URL rule: the rule
  // depends on the URL alone, so it need not run again for every call.
  std::map<std::string, std::string> checked_endpoints;
  // Counts the forgotten agents.
  std::uint64_t forgotten = 0;
};

namespace {

// Touches no shared state, so it must be called without the lock and leaves storing to the caller.
// Security schemes are checked against the agent's resolved headers before the card is summarised;
// the first failure ends it.
std::expected<A2aDiscovery, std::string> discover(const A2aAgentRecord& agent) {
  auto fetched = fetch_agent_card(agent);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (auto secure = check_security_schemes(fetched->card, agent.resolved_headers); !secure)
    return std::unexpected(std::move(secure.error()));
  auto summary = validate_agent_card(agent.id, agent.name, fetched->card);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The URL is recorded with the result so that later readers can tell whether the card still
  // belongs to the agent.
  return A2aDiscovery{std::move(*summary), std::move(fetched->text), agent.card_url};
}

// Callers build the status before taking the lock; if the time can't be had, they return with the
// maps unchanged.
std::expected<A2aRuntimeStatus, std::string> status_now(const std::string& agent_id, std::string state,
                                                        std::optional<std::string> detail) {
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  return A2aRuntimeStatus{agent_id, std::move(state), std::move(detail), std::move(*now)};
}

}  // namespace

A2aRuntime::A2aRuntime() : state_(std::make_shared<State>()) {}

std::expected<A2aRuntimeStatus, std::string> A2aRuntime::start_agent(const A2aAgentRecord& agent) const {
  auto found = discover(agent);
  if (!found) {
    (void)mark_failed(agent.id, found.error());
    return std::unexpected(std::move(found.error()));
  }
  // The card was checked a moment ago: its time stands for the start's.
  A2aRuntimeStatus status{agent.id, "running",
                          fmt::format(fmt::runtime(kRunningDetail), found->summary.protocol_binding,
                                      found->summary.protocol_version),
                          found->summary.updated_at};
  // Declared outside the locked block so that it outlives the lock guard.
  std::optional<A2aDiscovery> previous;
  {
    std::lock_guard lock(state_->mutex);
    // try_emplace leaves its argument unmoved when the key already exists, which is why the same
    // value can be moved again in the exchange below.
    auto [entry, added] = state_->discoveries.try_emplace(agent.id, std::move(*found));
    // The card it replaces is freed outside the lock.
    if (!added) previous = std::exchange(entry->second, std::move(*found));
    // Stored under the same lock as the card, so no other method can see one without the other.
    state_->statuses.insert_or_assign(agent.id, status);
  }
  return status;
}

// Besides the card, it drops the loaded record and raises the counter, so a load already under way
// can't put the record back through keep_loaded_agent.
std::expected<A2aRuntimeStatus, std::string> A2aRuntime::stop_agent(const std::string& agent_id) const {
  auto status = status_now(agent_id, "stopped", std::string(kStoppedDetail));
  if (!status) return status;
  std::lock_guard lock(state_->mutex);
  state_->discoveries.erase(agent_id);
  state_->statuses.insert_or_assign(agent_id, *status);
  state_->loaded_agents.erase(agent_id);
  ++state_->forgotten;
  return status;
}

std::expected<void, std::string> A2aRuntime::mark_failed(const std::string& agent_id, const std::string& detail) const {
  auto status = status_now(agent_id, "error", detail);
  if (!status) return std::unexpected(std::move(status.error()));
  std::lock_guard lock(state_->mutex);
  state_->statuses.insert_or_assign(agent_id, std::move(*status));
  return {};
}

std::vector<A2aRuntimeStatus> A2aRuntime::list_statuses(const std::vector<A2aAgentRecord>& agents) const {
  // Used just for agents without a status; a failed clock read leaves their time empty rather than
  // failing the list.
  const std::string now = utc_timestamp_now().value_or(std::string());
  std::vector<A2aRuntimeStatus> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& agent : agents) {
    auto it = state_->statuses.find(agent.id);
    out.push_back(it != state_->statuses.end() ? it->second
                                               : A2aRuntimeStatus{agent.id, "stopped", std::nullopt, now});
  }
  return out;
}

std::vector<A2aAgentCardSummary> A2aRuntime::agent_cards(const std::vector<A2aAgentRecord>& agents) const {
  std::vector<A2aAgentCardSummary> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& agent : agents) {
    auto it = state_->discoveries.find(agent.id);
    // An agent whose card URL was edited after its start is left out until it is started again.
    if (it != state_->discoveries.end() && it->second.card_url == agent.card_url) out.push_back(it->second.summary);
  }
  return out;
}

// Returns a copy without comparing card URLs; a caller who needs the card to be current must
// compare card_url itself.
std::optional<A2aDiscovery> A2aRuntime::cached_discovery(const std::string& agent_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->discoveries.find(agent_id);
  if (it == state_->discoveries.end()) return std::nullopt;
  return it->second;
}

// Takes the lock in separate short sections, because both the live discovery and the URL check run
// without it. A discovery made here yields only the endpoint: the card isn't cached and the status
// doesn't change.
std::expected<std::string, std::string> A2aRuntime::discover_agent(const A2aAgentRecord& agent) const {
  std::optional<std::string> endpoint = agent.selected_interface_url;
  if (!endpoint) {
    std::lock_guard lock(state_->mutex);
    auto it = state_->discoveries.find(agent.id);
    if (it != state_->discoveries.end() && it->second.card_url == agent.card_url)
      endpoint = it->second.summary.selected_interface_url;
  }
  if (!endpoint) {
    auto found = discover(agent);
    if (!found) return std::unexpected(std::move(found.error()));
    endpoint = found->summary.selected_interface_url;
  }
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->checked_endpoints.find(agent.id);
    // The stored text must equal the endpoint: after a change from one URL to another the rule
    // runs again and the new URL replaces the old.
    if (it != state_->checked_endpoints.end() && it->second == *endpoint) return *endpoint;
  }
  // A refusal isn't remembered, so the next call checks the same URL again.
  if (auto checked = check_a2a_url(*endpoint); !checked) return std::unexpected(checked.error());
  std::lock_guard lock(state_->mutex);
  state_->checked_endpoints.insert_or_assign(agent.id, *endpoint);
  return *endpoint;
}

bool A2aRuntime::advertises_streaming(const A2aAgentRecord& agent) const {
  // Whole names are compared without regard to case: "streamingSupported" matches, "streaming-v2"
  // does not.
  auto streams = [](const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const std::string lower = ascii_lower(name);
      if (lower == "streaming" || lower == "streamingsupported") return true;
    }
    return false;
  };
  // The record's own capabilities come first, and a match there needs no lock.
  if (streams(agent.capabilities)) return true;
  std::lock_guard lock(state_->mutex);
  auto it = state_->discoveries.find(agent.id);
  return it != state_->discoveries.end() && streams(it->second.summary.capabilities);
}

std::shared_ptr<const A2aAgentRecord> A2aRuntime::loaded_agent(const std::string& agent_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->loaded_agents.find(agent_id);
  return it != state_->loaded_agents.end() ? it->second : nullptr;
}

std::uint64_t A2aRuntime::loaded_agents_mark() const {
  std::lock_guard lock(state_->mutex);
  return state_->forgotten;
}

// Example: a load takes mark 4, a save meanwhile raises the counter to 5, and the record is
// dropped here. The counter covers all agents, so forgetting a different one drops it too; that
// costs another load but never keeps an outdated record.
void A2aRuntime::keep_loaded_agent(A2aAgentRecord agent, std::uint64_t mark) const {
  auto kept = std::make_shared<const A2aAgentRecord>(std::move(agent));
  std::lock_guard lock(state_->mutex);
  if (state_->forgotten == mark) state_->loaded_agents.insert_or_assign(kept->id, std::move(kept));
}

// The counter rises even when nothing was erased: a load still in progress has no entry yet, and
// the counter is what stops it.
void A2aRuntime::forget_loaded_agent(const std::string& agent_id) const {
  std::lock_guard lock(state_->mutex);
  state_->loaded_agents.erase(agent_id);
  ++state_->forgotten;
}

// Creates the signal on first use; later calls for the same id get a copy of the stored one.
async::CancellationToken A2aRuntime::task_cancellation(const std::string& task_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->task_signals.try_emplace(task_id).first->second;
}

// Once erased, the signal is out of fire_task_cancellation's reach, and the next task_cancellation
// for this id starts a new one.
void A2aRuntime::release_task(const std::string& task_id) const {
  std::lock_guard lock(state_->mutex);
  state_->task_signals.erase(task_id);
}

// Copies the signal out under the lock, then cancels the copy. An unknown task id does nothing,
// and the entry stays until release_task.
void A2aRuntime::fire_task_cancellation(const std::string& task_id) const {
  std::optional<async::CancellationToken> signal;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->task_signals.find(task_id);
    if (it != state_->task_signals.end()) signal = it->second;
  }
  // Outside the lock: the signal's callbacks may call back into the runtime.
  if (signal) signal->cancel();
}

}  // namespace morvane::a2a
