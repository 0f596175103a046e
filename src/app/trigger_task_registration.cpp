/*
 * Puts the two trigger loops under the task supervisor. Each goes through register_one, which
 * subscribes to the application events, wraps the task function in a body and registers it by
 * name. An error from either one stops the whole supervisor, so tasks registered earlier end too.
 */
#include "app/trigger_task_registration.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "app/emit_event.hpp"
#include "triggers/trigger_tasks.hpp"

namespace morvane::app {
namespace {

using TaskFn = boost::asio::awaitable<std::expected<void, std::string>> (*)(
    triggers::TriggerService, process::RunEmit, events::AppEventSubscription, async::CancellationToken,
    async::Runtime&);

boost::asio::awaitable<std::expected<bool, std::string>> register_one(const AppState& state, const AppHandle& shell,
                                                                      async::Runtime& runtime, const char* name,
                                                                      TaskFn task) {
  // The subscription moves into the body, which the supervisor may call once.
  auto subscription = std::make_shared<events::AppEventSubscription>(state.events.subscribe_app_events());
  // The body owns its service and emitter but holds the runtime by reference, so the runtime must
  // outlive the task.
  TaskBody body = [service = *state.triggers, emit = frontend_emit(shell), subscription, &runtime,
                   task](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
    co_return co_await task(service, emit, std::move(*subscription), std::move(token), runtime);
  };
  co_return co_await state.supervisor.register_task(name, std::move(body));
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> register_trigger_tasks(const AppState& state,
                                                                               AppHandle shell,
                                                                               async::Runtime& runtime) {
  if (!state.triggers) co_return std::expected<void, std::string>{};
  auto scheduler = co_await register_one(state, shell, runtime, triggers::kSchedulerTask, &triggers::trigger_scheduler_task);
  // Tests for an error, not for the bool inside: a false answer, the name being taken, still goes
  // on to the events task.
  if (scheduler) {
    auto events = co_await register_one(state, shell, runtime, triggers::kEventsTask, &triggers::trigger_events_task);
    if (events) co_return std::expected<void, std::string>{};
    // Carries the second error in the same variable, so the exit below reports whichever
    // registration failed.
    scheduler = std::unexpected(std::move(events.error()));
  }
  co_await state.supervisor.shutdown_tasks(std::chrono::seconds(2));
  co_return std::unexpected(std::move(scheduler.error()));
}

}  // namespace morvane::app
