/*
 * Runs the event task and the scheduler task for real on their own runtime, while the test thread
 * talks to them through the hub and the database. A test starts a task, causes a failure or a
 * wake, waits for the published failure or the changed row, and finally ends the task by
 * cancelling the token. The task works with the fixture's hub, token, runtime and database, so it
 * must have ended before the fixture goes away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>

#include <nlohmann/json.hpp>

#include "events/event_hub.hpp"
#include "trigger_service_fixture.hpp"
#include "triggers/trigger_tasks.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::triggers::trigger_tasks_test {
namespace {

using nlohmann::json;
using TaskResult = std::expected<void, std::string>;

// The tasks on a runtime of their own; a failed step shows up as a runtime
// event, and only the token ends a task.
class TriggerTaskTest : public testing::TriggerServiceTest {
 protected:
  using Task = boost::asio::awaitable<TaskResult> (*)(TriggerService, process::RunEmit, events::AppEventSubscription,
                                                      async::CancellationToken, async::Runtime&);
  // Subscribes on the calling thread before the launch, so an envelope published right after
  // start() returns is not missed. The shared pointer lets the lambda move the subscription out,
  // although its captures are const.
  std::future<std::expected<TaskResult, async::JoinError>> start(Task task) {
    auto subscription = std::make_shared<events::AppEventSubscription>(hub.subscribe_app_events());
    // The task needs a thread of its own, because block_on holds that thread until the task ends.
    return std::async(std::launch::async, [this, task, subscription] {
      return runtime.block_on(task(service(), {}, std::move(*subscription), token, runtime));
    });
  }
  // The next failed step published, or null.
  json next_failure() {
    for (;;) {
      // The ten seconds start anew with each item received, so unrelated events do not use up the
      // wait.
      auto next = failures.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      if (!next) return json();
      // The receiver can also deliver something other than an event; get_if then gives null and
      // the loop goes on.
      const auto* event = std::get_if<events::RuntimeEvent>(&*next);
      if (event == nullptr) continue;
      if (event->code != kTaskStepFailed) continue;
      EXPECT_EQ(event->status, "failed");
      EXPECT_EQ(event->category, "health");
      return event->attributes;
    }
  }
  void end(std::future<std::expected<TaskResult, async::JoinError>>& task) {
    token.cancel();
    // The bounded wait comes before get(), which would block without limit if the task ignored the
    // token. The result has two layers: the outer one says whether the task could be joined, the
    // inner one what it returned.
    ASSERT_EQ(task.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto ended = task.get();
    ASSERT_TRUE(ended.has_value()) << ended.error().text();
    EXPECT_TRUE(ended->has_value());
  }

  // Subscribed while the fixture is built, before any task exists, so the first failure cannot be
  // missed. The hub belongs to the base class and is therefore ready by then.
  async::BroadcastReceiver<events::RuntimeEvent> failures = hub.subscribe_runtime_events();
  async::Runtime runtime{async::RuntimeOptions{2, 4}};
  async::CancellationToken token;
};

events::AppEventEnvelope sub_process(json trigger_id) {
  return {.id = "appevt-1",
          .name = "process.sub_process",
          .occurred_at = "2026-01-01T00:00:00Z",
          .source = "process",
          .subject_id = "p",
          .payload = {{"triggerId", std::move(trigger_id)}},
          .origin_trigger_event_id = std::nullopt,
          .origin_process_run_id = "run-1"};
}

TEST_F(TriggerTaskTest, TheEventTaskPublishesAFailedHandlingAndGoesOn) {
  auto task = start(&trigger_events_task);
  hub.publish_app_envelope(sub_process(5));
  EXPECT_EQ(next_failure(), json({{"task", "trigger.events"}, {"error", "Sub-process event is missing triggerId"}}));
  // Sent only after the first failure has arrived, so the second one proves that the task survived
  // it.
  hub.publish_app_envelope(sub_process("trig-gone"));
  EXPECT_EQ(next_failure(), json({{"task", "trigger.events"}, {"error", "Trigger 'trig-gone' was not found"}}));
  end(task);
}

TEST_F(TriggerTaskTest, TheSchedulerPublishesAFailedSleepAndPassesOnEveryWake) {
  // Sorts after every real time, so it is not due.
  add_trigger("trig-1", "T", true, "interval", std::string("9 not a time"));
  exec("UPDATE triggers SET config_json = '{\"every\":1,\"unit\":\"hours\"}' WHERE id = 'trig-1'");
  auto task = start(&trigger_scheduler_task);
  // The pass skips the row as not due, but the sleep calculation has to parse its time and fails
  // there.
  const json failure = next_failure();
  EXPECT_EQ(failure["task"], "trigger.scheduler");
  EXPECT_EQ(failure["error"].get<std::string>().rfind("Invalid trigger next_fire_at '9 not a time': ", 0), 0u)
      << failure;
  // The task waits the longest sleep; a wake runs a pass at once.
  exec("UPDATE triggers SET next_fire_at = '2020-01-01T00:00:00Z' WHERE id = 'trig-1'");
  // The row is changed before the wake is published, so the pass it causes finds the trigger due.
  hub.publish_app_event("trigger.scheduler", "trig-1");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the table until the firing shows or ten seconds are over. COALESCE covers the status
  // before the first firing, and the check after the loop turns a timeout into a failed
  // comparison.
  while (text("SELECT COALESCE(last_status, '') FROM triggers WHERE id = 'trig-1'") != "fired" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(text("SELECT last_status FROM triggers WHERE id = 'trig-1'"), "fired");
  end(task);
}

}  // namespace
}  // namespace morvane::triggers::trigger_tasks_test
