#include "app/command_env.hpp"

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

}  // namespace morvane::app
