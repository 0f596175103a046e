#pragma once

// The start of the background services, once per process: repair what a
// previous process left unfinished, activate the task supervisor, register
// the long-lived tasks, announce "app.started", then set the mark. A failed
// start leaves the mark unset so the front end may call again.

#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "events/app_event.hpp"
#include "utils/async/asio.hpp"

namespace morvane::async {
class Runtime;
}

namespace morvane::app {

inline constexpr const char* kAppStartedEvent = "app.started";

// Chat runs, then process runs, then delegation tasks; the first failing
// step's text ends it. Blocking: runs on the blocking pool. `closing` ends
// the exchanges with the organization's service that start-up makes.
std::expected<void, std::string> recover_interrupted_work(const ServiceContext& services,
                                                          const async::CancellationToken& closing = {});

// The "app.started" envelope; occurredAt is empty when the clock cannot be
// formatted.
events::AppEventEnvelope app_started_envelope();

boost::asio::awaitable<std::expected<void, std::string>> start_services(AppState state, AppHandle shell,
                                                                        async::Runtime& runtime,
                                                                        async::CancellationToken closing = {});

}  // namespace morvane::app
