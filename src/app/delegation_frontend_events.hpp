#pragma once

#include <expected>
#include <string>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "events/event_hub.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"

namespace morvane::app {

inline constexpr const char* kDelegationFrontendEventsTask = "delegation.frontend-events";
inline constexpr const char* kDelegationChangedFrontendEvent = "delegation-changed";

// Forwards every "delegation.changed" of the hub to the page as
// "delegation-changed" {"planId": ...} until the token fires or the hub ends;
// changes missed by a lag are not forwarded.
boost::asio::awaitable<std::expected<void, std::string>> delegation_frontend_events_task(
    AppHandle shell, events::AppEventSubscription subscription, async::CancellationToken token);

// Registers the task with a subscription taken now; answers as
// `TaskSupervisor::register_task` does.
boost::asio::awaitable<std::expected<bool, std::string>> register_delegation_frontend_events_task(
    const AppState& state, AppHandle shell);

}  // namespace morvane::app
