#pragma once

// The two long-lived supervised tasks of the trigger service: the scheduler
// ("trigger.scheduler"), which runs a worker pass at start, whenever its
// wait ends and on every "trigger.scheduler" change, and the event task
// ("trigger.events"), which matches envelopes against the event triggers and
// answers every "trigger.dispatch" with a dispatch pass. All database work
// runs on the blocking pool. A failed step is published as the runtime event
// "trigger.task_step_failed" and the task goes on: only the token or the end
// of the hub ends it.

#include <expected>
#include <string>

#include "events/event_hub.hpp"
#include "triggers/trigger_service.hpp"
#include "utils/async/asio.hpp"
#include "utils/async/cancellation_token.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::triggers {

inline constexpr const char* kSchedulerTask = "trigger.scheduler";
inline constexpr const char* kEventsTask = "trigger.events";
inline constexpr const char* kTaskStepFailed = "trigger.task_step_failed";

boost::asio::awaitable<std::expected<void, std::string>> trigger_scheduler_task(
    TriggerService service, process::RunEmit emit, events::AppEventSubscription subscription,
    async::CancellationToken token, async::Runtime& runtime);

boost::asio::awaitable<std::expected<void, std::string>> trigger_events_task(
    TriggerService service, process::RunEmit emit, events::AppEventSubscription subscription,
    async::CancellationToken token, async::Runtime& runtime);

// The runtime event of a failed step: category "health", source
// "trigger_service", status "failed", attributes task and error.
void publish_task_step_failure(const events::EventHub& hub, const std::string& task, const std::string& error);

}  // namespace morvane::triggers
