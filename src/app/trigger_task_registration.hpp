#pragma once

#include <expected>
#include <string>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::app {

// Registers "trigger.scheduler", then "trigger.events", each with a
// subscription of its own taken just before. A refused registration stops
// the supervisor (2-second grace) and is the result; a task still registered
// from an earlier start is left as it is. Nothing without a trigger service.
boost::asio::awaitable<std::expected<void, std::string>> register_trigger_tasks(const AppState& state,
                                                                               AppHandle shell,
                                                                               async::Runtime& runtime);

}  // namespace morvane::app
