#pragma once

#include <memory>
#include <mutex>

#include "app/app_handle.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

struct AppState;

// What the dispatcher lends every command it starts: the run time, the
// application handle and the slot of the managed `AppState`. Shared by the
// commands still running, so it outlives the dispatcher if need be.
class CommandEnv {
 public:
  CommandEnv(async::Runtime& runtime, AppHandle app) : runtime_(&runtime), app_(std::move(app)) {}

  async::Runtime& runtime() const noexcept { return *runtime_; }
  const AppHandle& app() const noexcept { return app_; }

  // Hands the state to the shell once; a later value is dropped (false).
  bool manage(std::shared_ptr<const AppState> state);
  // The managed state, or null before set-up has handed it over.
  std::shared_ptr<const AppState> state() const;

 private:
  async::Runtime* runtime_;
  AppHandle app_;
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
};

}  // namespace morvane::app
