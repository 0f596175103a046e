#include "app/task_supervisor.hpp"

#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "utils/async/task_set.hpp"

namespace morvane::app {

namespace {

struct SupervisorState {
  explicit SupervisorState(async::Runtime& runtime)
      : tasks(runtime), alive(new int(0), [ended = all_ended](int* mark) {
          delete mark;
          ended.cancel();
        }) {}

  async::CancellationToken shutdown;
  async::TaskSet<TaskResult> tasks;
  // Names of the tasks in the set that have not been reaped yet.
  std::set<std::string, std::less<>> names;
  // Every task wrapper holds a copy until its frame is gone: an aborted task
  // counts as ended only then, not when its abort was reported, since it may
  // still be unwinding or waiting for a blocking job it started.
  async::CancellationToken all_ended;
  std::shared_ptr<int> alive;
};

void publish_health_event(const events::EventHub& hub, std::string code, std::string status,
                          nlohmann::json attributes) {
  events::RuntimeEvent event;
  event.code = std::move(code);
  event.category = "health";
  event.source = "task_supervisor";
  event.kind = "diagnostic";
  event.status = std::move(status);
  event.attributes = std::move(attributes);
  hub.publish_runtime_event(std::move(event));
}

nlohmann::json error_or_null(const TaskResult& result) {
  return result ? nlohmann::json(nullptr) : nlohmann::json(result.error());
}

// Takes every task that has already ended out of the set. A task that ended
// with a result frees its name; one that panicked or was aborted keeps its
// name taken until the supervisor is stopped.
void reap_finished_tasks(SupervisorState& state) {
  while (auto outcome = state.tasks.try_join_next()) {
    if (outcome->result.has_value()) state.names.erase(outcome->name);
  }
}

}  // namespace

struct TaskSupervisor::Inner {
  Inner(events::EventHub h, async::Runtime& r) : hub(std::move(h)), runtime(&r) {}

  events::EventHub hub;
  async::Runtime* runtime;
  // Held only for short steps that never suspend.
  std::mutex mutex;
  std::optional<SupervisorState> state;
};

async::Runtime& TaskSupervisor::runtime() const { return *inner_->runtime; }

TaskSupervisor::TaskSupervisor(events::EventHub hub, async::Runtime& runtime)
    : inner_(std::make_shared<Inner>(std::move(hub), runtime)) {}

boost::asio::awaitable<void> TaskSupervisor::activate_supervisor() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->state) inner_->state.emplace(*inner_->runtime);
  co_return;
}

boost::asio::awaitable<std::expected<bool, std::string>> TaskSupervisor::register_task(std::string name,
                                                                                      TaskBody body) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->state) co_return std::unexpected(std::string(kSupervisorNotActive));
  auto& state = *inner_->state;
  reap_finished_tasks(state);
  if (!state.names.insert(name).second) co_return false;

  auto wrapper = [body = std::move(body), token = state.shutdown.child(), name, hub = inner_->hub,
                  alive = state.alive]() mutable -> boost::asio::awaitable<TaskResult> {
    TaskResult result = co_await body(token);
    publish_health_event(hub, "service.task_exited", result ? "stopped" : "failed",
                         nlohmann::json{{"task", name}, {"error", error_or_null(result)}});
    co_return result;
  };
  state.tasks.spawn(std::move(name), std::move(wrapper));
  co_return true;
}

void TaskSupervisor::spawn_task_registration(std::string name, TaskBody body) const {
  inner_->runtime->spawn([supervisor = *this, name = std::move(name),
                          body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
    auto registered = co_await supervisor.register_task(name, std::move(body));
    if (!registered) {
      publish_health_event(supervisor.inner_->hub, "service.task_registration_failed", "failed",
                           nlohmann::json{{"task", name}, {"error", registered.error()}});
    }
  });
}

boost::asio::awaitable<StopSummary> TaskSupervisor::shutdown_tasks(std::chrono::milliseconds grace) const {
  std::optional<SupervisorState> taken;
  {
    std::lock_guard lock(inner_->mutex);
    taken.swap(inner_->state);
  }
  if (!taken) co_return StopSummary{};

  taken->shutdown.cancel();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  StopSummary summary;
  while (!taken->tasks.empty()) {
    if (co_await taken->tasks.join_next_until(deadline)) {
      ++summary.completed;
      continue;
    }
    if (taken->tasks.empty()) break;
    summary.aborted = taken->tasks.size();
    taken->tasks.abort_all();
    // Aborted tasks report at once; their outcomes are discarded.
    while (taken->tasks.try_join_next()) {
    }
    break;
  }
  // Only once every task has ended may the caller go on to shut the storage
  // down under them.
  taken->alive.reset();
  co_await taken->all_ended.cancelled();
  publish_health_event(inner_->hub, "service.shutdown", "completed",
                       nlohmann::json{{"completed", summary.completed}, {"aborted", summary.aborted}});
  co_return summary;
}

bool TaskSupervisor::is_active() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->state.has_value();
}

TaskSupervisor new_task_supervisor(events::EventHub hub, async::Runtime& runtime) {
  return TaskSupervisor(std::move(hub), runtime);
}

}  // namespace morvane::app
