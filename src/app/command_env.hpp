#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "app/app_handle.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

struct AppState;
class CallGate;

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

  // Remembers an accepted pool or async call until it has ended, so that a
  // stopping shell can withdraw it while its body has not started.
  void track(const std::shared_ptr<CallGate>& call) const;
  // Answers every tracked call whose body has not started "task {} was
  // cancelled", in the order they came; their bodies never run. Returns how
  // many were withdrawn.
  std::size_t withdraw_unstarted() const;

  // Cancelled once the shell takes no more calls (end of input, a stop
  // signal, the window's end), so that bodies that may wait long, such as
  // a download, end before the shutdown waits for them.
  const async::CancellationToken& closing() const noexcept { return closing_; }

 private:
  async::Runtime* runtime_;
  AppHandle app_;
  mutable std::mutex mutex_;
  std::shared_ptr<const AppState> state_;
  mutable std::mutex calls_mutex_;
  mutable std::map<std::uint64_t, std::weak_ptr<CallGate>> calls_;
  mutable std::size_t prune_at_ = 1024;
  async::CancellationToken closing_;
};

}  // namespace morvane::app
