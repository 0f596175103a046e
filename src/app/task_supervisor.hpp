#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "events/event_hub.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {

// What a supervised task ends with: nothing (it stopped) or its error text.
using TaskResult = std::expected<void, std::string>;

// A supervised task: called once with its cancellation token, it is expected
// to end by itself soon after the token is cancelled. Waits inside it should
// use the primitives of utils/async (tokens, channels, sleep_for), so that an
// abort at the end of the grace period takes effect at once.
using TaskBody = std::move_only_function<boost::asio::awaitable<TaskResult>(async::CancellationToken)>;

struct StopSummary {
  std::uint64_t completed = 0;
  std::uint64_t aborted = 0;
  bool operator==(const StopSummary&) const = default;
};

inline constexpr const char* kSupervisorNotActive = "Task supervisor is not active.";

// Owns the background tasks that are not tied to a front-end request. Each
// runs under a unique name with a child of one shutdown token; at exit all
// are cancelled together, given a grace period, and the rest aborted.
// Created inactive; copies share the state.
class TaskSupervisor {
 public:
  TaskSupervisor(events::EventHub hub, async::Runtime& runtime);

  // Installs a fresh state (new shutdown token, no tasks) unless one is there.
  boost::asio::awaitable<void> activate_supervisor() const;

  // True: started. False: a task of that name is registered and not yet
  // reaped (the body is dropped unrun). Error: kSupervisorNotActive.
  boost::asio::awaitable<std::expected<bool, std::string>> register_task(std::string name, TaskBody body) const;

  // Registers from synchronous code without waiting; a refusal becomes the
  // runtime event "service.task_registration_failed".
  void spawn_task_registration(std::string name, TaskBody body) const;

  // Deactivates, cancels every task, waits up to `grace` for them to end and
  // aborts the rest; publishes "service.shutdown". Inactive: (0, 0), no event.
  boost::asio::awaitable<StopSummary> shutdown_tasks(std::chrono::milliseconds grace) const;

  bool is_active() const;

  // The runtime whose blocking pool the tasks use.
  async::Runtime& runtime() const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

TaskSupervisor new_task_supervisor(events::EventHub hub, async::Runtime& runtime);

}  // namespace morvane::app
