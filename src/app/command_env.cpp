/*
 * Holds the managed state and a register of call gates, each behind its own mutex. The register
 * keeps weak references, so tracking a call never prolongs its gate's life.
 */
#include "app/command_env.hpp"

#include <algorithm>
#include <vector>

#include "app/call_gate.hpp"

namespace morvane::app {

bool CommandEnv::manage(std::shared_ptr<const AppState> state) {
  std::lock_guard lock(mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<const AppState> CommandEnv::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void CommandEnv::track(const std::shared_ptr<CallGate>& call) const {
  std::lock_guard lock(calls_mutex_);
  // Ended calls are swept now and then, not one by one on every answer.
  if (calls_.size() >= prune_at_) {
    // With 1500 entries left after a sweep the next one comes at 3000, with 100 left at 1024, so
    // its cost stays spread over many calls.
    std::erase_if(calls_, [](const auto& entry) { return entry.second.expired(); });
    prune_at_ = std::max<std::size_t>(1024, 2 * calls_.size());
  }
  calls_.emplace(call->task_id(), call);
}

std::size_t CommandEnv::withdraw_unstarted() const {
  std::vector<std::shared_ptr<CallGate>> calls;
  {
    std::lock_guard lock(calls_mutex_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (auto call = it->second.lock()) calls.push_back(std::move(call));
      it = calls_.erase(it);
    }
  }
  std::size_t withdrawn = 0;
  // The lock is released by now, so whatever a withdrawal runs may call `track` without
  // deadlocking.
  for (const auto& call : calls) {
    if (call->withdraw()) ++withdrawn;
  }
  return withdrawn;
}

}  // namespace morvane::app
