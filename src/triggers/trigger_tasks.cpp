#include "triggers/trigger_tasks.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "triggers/event_triggers.hpp"
#include "triggers/trigger_scheduler.hpp"

namespace morvane::triggers {
namespace {

using TaskResult = std::expected<void, std::string>;

// Runs one blocking step and publishes its failure, the job's own or its
// abort; false when it failed.
template <class Job>
boost::asio::awaitable<bool> run_step(async::Runtime& runtime, const TriggerService& service, const char* task,
                                      Job job) {
  auto done = co_await runtime.run_blocking(std::move(job));
  if (!done) {
    publish_task_step_failure(service.events, task, done.error().text());
    co_return false;
  }
  if (!*done) {
    publish_task_step_failure(service.events, task, done->error());
    co_return false;
  }
  co_return true;
}

constexpr std::chrono::seconds kRetryAfterFailedPass{1};

enum class Wake { none, pass, end };

// Waits for the sleep to pass, a "trigger.scheduler" change, the token or
// the end of the hub, whichever comes first.
boost::asio::awaitable<Wake> wait_for_wake(events::AppEventSubscription& subscription,
                                           const async::CancellationToken& token, std::chrono::nanoseconds sleep) {
  const auto timed = token.child();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(sleep));
  timer.async_wait([timed](const boost::system::error_code& error) {
    if (!error) timed.cancel();
  });
  auto next = co_await subscription.next_app_event(timed);
  timer.cancel();
  if (token.is_cancelled()) co_return Wake::end;
  if (!next) co_return Wake::pass;  // the sleep elapsed
  if (std::holds_alternative<async::Closed>(*next)) co_return Wake::end;
  const auto* event = std::get_if<events::AppEvent>(&*next);
  if (event == nullptr) co_return Wake::none;  // lagged: the missed events are gone
  const auto* changed = std::get_if<events::AppEventChanged>(event);
  co_return changed != nullptr && changed->name == kSchedulerWake ? Wake::pass : Wake::none;
}

}  // namespace

void publish_task_step_failure(const events::EventHub& hub, const std::string& task, const std::string& error) {
  events::RuntimeEvent event;
  event.code = kTaskStepFailed;
  event.category = "health";
  event.source = "trigger_service";
  event.kind = "diagnostic";
  event.status = "failed";
  event.attributes = {{"task", task}, {"error", error}};
  hub.publish_runtime_event(std::move(event));
}

boost::asio::awaitable<TaskResult> trigger_scheduler_task(TriggerService service, process::RunEmit emit,
                                                          events::AppEventSubscription subscription,
                                                          async::CancellationToken token, async::Runtime& runtime) {
  // Each job gets copies of its own: an aborted task's job runs on to its end.
  const auto worker_pass = [&] {
    auto pass = [service, emit, token] { return run_trigger_pass(service, emit, &token); };
    return run_step(runtime, service, kSchedulerTask, std::move(pass));
  };
  bool passed = co_await worker_pass();
  for (;;) {
    if (token.is_cancelled()) co_return TaskResult{};
    // Named: g++ 12 destroys a capturing lambda written inside a co_await
    // expression twice.
    auto compute_sleep = [service] { return scheduler_sleep_duration(service); };
    auto sleep = co_await runtime.run_blocking(std::move(compute_sleep));
    std::chrono::nanoseconds wait = kLongestSchedulerWait;
    if (!sleep) publish_task_step_failure(service.events, kSchedulerTask, sleep.error().text());
    else if (!*sleep) publish_task_step_failure(service.events, kSchedulerTask, sleep->error());
    else wait = **sleep;
    // A pass that failed on an overdue trigger would otherwise run again at once, and again.
    if (!passed) wait = std::max<std::chrono::nanoseconds>(wait, kRetryAfterFailedPass);
    const Wake wake = co_await wait_for_wake(subscription, token, wait);
    if (wake == Wake::end) co_return TaskResult{};
    if (wake == Wake::pass) passed = co_await worker_pass();
  }
}

boost::asio::awaitable<TaskResult> trigger_events_task(TriggerService service, process::RunEmit emit,
                                                       events::AppEventSubscription subscription,
                                                       async::CancellationToken token, async::Runtime& runtime) {
  for (;;) {
    auto next = co_await subscription.next_app_event(token);
    if (!next || std::holds_alternative<async::Closed>(*next)) co_return TaskResult{};
    const auto* event = std::get_if<events::AppEvent>(&*next);
    if (event == nullptr) continue;  // lagged: the missed events are not matched
    // Named, as above.
    if (const auto* envelope = std::get_if<events::AppEventEnvelope>(event)) {
      auto handle = [service, emit, envelope = *envelope] {
        return handle_app_event_for_triggers(service, emit, envelope);
      };
      co_await run_step(runtime, service, kEventsTask, std::move(handle));
    } else if (std::get<events::AppEventChanged>(*event).name == kDispatchWake) {
      auto dispatch = [service, emit] { return dispatch_trigger_event(service, emit); };
      co_await run_step(runtime, service, kEventsTask, std::move(dispatch));
    }
  }
}

}  // namespace morvane::triggers
