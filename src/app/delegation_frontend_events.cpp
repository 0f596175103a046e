/*
 * Bridges the event hub to the page: a supervised task waits on its subscription, picks out the
 * delegation changes and emits each under its front-end name. Registration subscribes before it
 * hands the body over, so the subscription exists before the task first runs.
 */
#include "app/delegation_frontend_events.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/emit_event.hpp"
#include "delegation/delegation_storage_keys.hpp"

namespace morvane::app {

boost::asio::awaitable<std::expected<void, std::string>> delegation_frontend_events_task(
    AppHandle shell, events::AppEventSubscription subscription, async::CancellationToken token) {
  for (;;) {
    auto next = co_await subscription.next_app_event(token);
    // An empty result and a closed hub both count as a normal end, not as a failure.
    if (!next || std::holds_alternative<async::Closed>(*next)) co_return std::expected<void, std::string>{};
    const auto* event = std::get_if<events::AppEvent>(&*next);
    if (event == nullptr) continue;  // lagged: the missed changes are gone
    const auto* changed = std::get_if<events::AppEventChanged>(event);
    if (changed == nullptr || changed->name != delegation::kDelegationChanged) continue;
    emit_event(shell, kDelegationChangedFrontendEvent, nlohmann::json{{"planId", changed->subject_id}});
  }
}

// `state` is a reference used once the coroutine runs, so it must outlive the await.
boost::asio::awaitable<std::expected<bool, std::string>> register_delegation_frontend_events_task(
    const AppState& state, AppHandle shell) {
  // The subscription moves into the body, which the supervisor may call once.
  auto subscription = std::make_shared<events::AppEventSubscription>(state.events.subscribe_app_events());
  // Captures live in the lambda object, not in the coroutine's frame, so that object must survive
  // until the body has started and read them.
  TaskBody body = [shell = std::move(shell),
                   subscription](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
    co_return co_await delegation_frontend_events_task(shell, std::move(*subscription), std::move(token));
  };
  co_return co_await state.supervisor.register_task(kDelegationFrontendEventsTask, std::move(body));
}

}  // namespace morvane::app
