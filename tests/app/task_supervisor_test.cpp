/*
 * Drives a task supervisor through registration, task end, cancellation, abort, shutdown and
 * renewed activation, and checks the returned values against the published events. The fixture
 * blocks the test thread on each supervisor coroutine, while registered bodies go on running on
 * the runtime between those calls and report back through atomics. Events are read in the order
 * they were sent, so one left unread would be taken for the next expected one.
 */
#include "app/task_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "utils/async/sleep.hpp"

namespace morvane::app {
namespace {

using namespace std::chrono_literals;

// Ends when its token is cancelled, with the given result.
TaskBody cooperative(TaskResult result = {}) {
  // The captured result lives in the closure, not in the coroutine frame, so the TaskBody has to
  // outlive the coroutine it starts.
  return [result](async::CancellationToken token) -> boost::asio::awaitable<TaskResult> {
    co_await token.cancelled();
    co_return result;
  };
}

// Never looks at its token.
TaskBody stubborn(std::atomic<bool>* dropped) {
  return [dropped](async::CancellationToken) -> boost::asio::awaitable<TaskResult> {
    // A local of the coroutine frame: the loop below has no exit, so the flag turns true only when
    // the frame is destroyed or unwound from outside.
    struct Flag {
      std::atomic<bool>* flag;
      ~Flag() { flag->store(true); }
    } flag{dropped};
    for (;;) co_await async::sleep_for(10s);
  };
}

// Ends at once with the given result. When runs is not null it counts bodies that were really
// executed, since an awaitable that is created but not awaited runs none of its code.
TaskBody returning(TaskResult result, std::atomic<int>* runs = nullptr) {
  return [result, runs](async::CancellationToken) -> boost::asio::awaitable<TaskResult> {
    if (runs) ++*runs;
    co_return result;
  };
}

class TaskSupervisorTest : public ::testing::Test {
 protected:
  // A supervisor that is not active refuses registrations, so activation has to come before each
  // test body.
  void SetUp() override { run(supervisor.activate_supervisor()); }

  // Blocks the calling thread until the coroutine ends. The wrapper that block_on returns is
  // checked here; for register_task the inner std::expected, with its own error, is handed on to
  // the test.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    auto result = runtime.block_on(std::move(work));
    EXPECT_TRUE(result.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }

  // True means registered, false that the name is still taken, and an error that the supervisor
  // refused, as it does when inactive.
  std::expected<bool, std::string> register_task(std::string name, TaskBody body) {
    return run(supervisor.register_task(std::move(name), std::move(body)));
  }

  // The next supervisor event on the runtime channel, within a bounded wait.
  std::optional<events::RuntimeEvent> next_event(std::chrono::milliseconds limit = 5s) {
    // The limit becomes a fixed deadline. Running out of time and receiving some other alternative
    // of the variant both give nullopt, which callers see as a missing event.
    auto next = runtime_events.recv_until(std::chrono::steady_clock::now() + limit);
    if (!next || !std::holds_alternative<events::RuntimeEvent>(*next)) return std::nullopt;
    return std::get<events::RuntimeEvent>(*next);
  }

  // Members are built in declaration order and destroyed in reverse: the runtime and hub exist
  // before the supervisor made from them and outlast it, and the receiver subscribes before the
  // supervisor can publish.
  async::Runtime runtime{{.io_threads = 2, .blocking_threads = 2}};
  events::EventHub hub = events::new_event_hub();
  async::BroadcastReceiver<events::RuntimeEvent> runtime_events = hub.subscribe_runtime_events();
  TaskSupervisor supervisor = new_task_supervisor(hub, runtime);
};

TEST_F(TaskSupervisorTest, ANameRunsOnceUntilItsTaskHasEnded) {
  std::atomic<int> second_runs{0};
  EXPECT_EQ(register_task("trigger.scheduler", cooperative()), (std::expected<bool, std::string>(true)));
  EXPECT_EQ(register_task("trigger.scheduler", returning({}, &second_runs)), (std::expected<bool, std::string>(false)));

  EXPECT_EQ(register_task("storage.file_jobs", returning({})), (std::expected<bool, std::string>(true)));
  auto exited = next_event();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->attributes.at("task"), "storage.file_jobs");
  // The exit event comes just before the task's end is recorded: a bounded
  // wait for that, then the finished task is reaped by the registration.
  std::expected<bool, std::string> again = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Only false, meaning the old task still holds the name, is retried; true or an error ends the
  // loop at once.
  while (again == std::expected<bool, std::string>(false) && std::chrono::steady_clock::now() < deadline) {
    again = register_task("storage.file_jobs", returning({}));
    if (!again.has_value() || !*again) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(again, (std::expected<bool, std::string>(true))) << "the finished task was reaped first";

  // The two are the scheduler task, ended by its cancellation, and the second storage.file_jobs;
  // the first one was reaped by the registration and no longer counts.
  EXPECT_EQ(run(supervisor.shutdown_tasks(5s)), (StopSummary{2, 0}));
  EXPECT_EQ(second_runs.load(), 0) << "a refused body never runs";
}

TEST_F(TaskSupervisorTest, EachTaskEndLeavesAnExitEvent) {
  // An error result must give status failed with its message; a plain result gives stopped, with
  // the error key present but null.
  struct Case {
    const char* name;
    TaskBody body;
    const char* status;
    nlohmann::json error;
  };
  std::vector<Case> cases;
  cases.push_back({"fails", returning(std::unexpected(std::string("batch failed"))), "failed", "batch failed"});
  cases.push_back({"stops", returning({}), "stopped", nullptr});
  for (auto& c : cases) {
    ASSERT_TRUE(register_task(c.name, std::move(c.body)).value());
    auto event = next_event();
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->code, "service.task_exited");
    EXPECT_EQ(event->status, c.status);
    EXPECT_EQ(event->category, "health");
    EXPECT_EQ(event->source, "task_supervisor");
    EXPECT_EQ(event->kind, "diagnostic");
    EXPECT_EQ(event->attributes, (nlohmann::json{{"task", c.name}, {"error", c.error}}));
    EXPECT_EQ(event->duration_ms, std::nullopt);
    EXPECT_EQ(event->correlation_id, std::nullopt);
  }

  ASSERT_TRUE(register_task("cancelled", cooperative()).value());
  EXPECT_EQ(run(supervisor.shutdown_tasks(5s)), (StopSummary{1, 0})) << "the registration reaped the ended tasks";
  auto exit_after_cancel = next_event();
  ASSERT_TRUE(exit_after_cancel);
  EXPECT_EQ(exit_after_cancel->status, "stopped");
  EXPECT_EQ(exit_after_cancel->attributes, (nlohmann::json{{"task", "cancelled"}, {"error", nullptr}}));
  auto shutdown = next_event();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->code, "service.shutdown");
  EXPECT_EQ(shutdown->status, "completed");
  EXPECT_EQ(shutdown->attributes, (nlohmann::json{{"completed", 1}, {"aborted", 0}}));
}

TEST_F(TaskSupervisorTest, TasksThatIgnoreCancellationAreAbortedAtTheEndOfTheGrace) {
  std::atomic<bool> stubborn_dropped{false};
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(register_task(name, cooperative()).value());
  ASSERT_TRUE(register_task("stubborn", stubborn(&stubborn_dropped)).value());

  const auto grace = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto summary = run(supervisor.shutdown_tasks(grace));
  const auto took = std::chrono::steady_clock::now() - started;
  // Three tasks heed the token and count as completed. The stubborn one runs out the 300 ms and
  // counts as aborted, which is why the shutdown can't return earlier.
  EXPECT_EQ(summary, (StopSummary{3, 1}));
  EXPECT_GE(took, grace);

  std::vector<std::string> codes;
  while (auto event = next_event(200ms)) {
    codes.push_back(event->code);
    if (event->code == "service.shutdown") {
      EXPECT_EQ(event->attributes, (nlohmann::json{{"completed", 3}, {"aborted", 1}}));
    }
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"service.task_exited", "service.task_exited", "service.task_exited",
                                             "service.shutdown"}))
      << "the aborted task leaves no exit event";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stubborn_dropped && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(stubborn_dropped.load()) << "the aborted task's frame was destroyed";
}

TEST_F(TaskSupervisorTest, ShutdownReturnsOnlyOnceTheAbortedTasksHaveEnded) {
  // One aborted task unwinds slowly; another waits for a blocking job that
  // cannot be interrupted. Neither may still run when the shutdown returns,
  // or the storage would be shut down under it.
  std::atomic<bool> unwound{false};
  std::atomic<bool> job_ended{false};
  ASSERT_TRUE(register_task("slow_unwind", [&unwound](async::CancellationToken) -> boost::asio::awaitable<TaskResult> {
                // Destroying the frame blocks its thread for 300 ms, three times the grace used
                // below, so a shutdown that returned when the grace ran out would find the flag
                // still false.
                struct SlowUnwind {
                  std::atomic<bool>* done;
                  ~SlowUnwind() {
                    std::this_thread::sleep_for(300ms);
                    done->store(true);
                  }
                } unwind{&unwound};
                for (;;) co_await async::sleep_for(10s);
              }).value());
  ASSERT_TRUE(register_task("blocking_job", [this, &job_ended](async::CancellationToken) -> boost::asio::awaitable<TaskResult> {
                // The job holds a blocking thread for 600 ms. With 50 ms of head start and 100 ms
                // of grace, the shutdown has about 450 ms left to wait for it after the abort.
                auto job = [&job_ended] {
                  std::this_thread::sleep_for(600ms);
                  job_ended.store(true);
                };
                (void)co_await runtime.run_blocking(std::move(job));
                for (;;) co_await async::sleep_for(10s);
              }).value());
  // Let the job start before the stop.
  std::this_thread::sleep_for(50ms);

  EXPECT_EQ(run(supervisor.shutdown_tasks(100ms)), (StopSummary{0, 2}));
  EXPECT_TRUE(unwound.load()) << "returned while an aborted task was still unwinding";
  EXPECT_TRUE(job_ended.load()) << "returned while an aborted task's blocking job still ran";
}

TEST_F(TaskSupervisorTest, AStoppedSupervisorRefusesRegistrations) {
  EXPECT_EQ(run(supervisor.shutdown_tasks(5s)), (StopSummary{0, 0}));
  auto shutdown = next_event();
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(shutdown->attributes, (nlohmann::json{{"completed", 0}, {"aborted", 0}}));

  std::atomic<int> runs{0};
  EXPECT_EQ(register_task("late", returning({}, &runs)),
            (std::expected<bool, std::string>(std::unexpected("Task supervisor is not active."))));
  supervisor.spawn_task_registration("enterprise.usage.run-1", returning({}, &runs));
  auto refused = next_event();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "service.task_registration_failed");
  EXPECT_EQ(refused->status, "failed");
  EXPECT_EQ(refused->attributes,
            (nlohmann::json{{"task", "enterprise.usage.run-1"}, {"error", "Task supervisor is not active."}}));

  EXPECT_EQ(run(supervisor.shutdown_tasks(5s)), (StopSummary{0, 0}));
  EXPECT_FALSE(next_event(50ms)) << "stopping an inactive supervisor publishes nothing";
  EXPECT_EQ(runs.load(), 0);

  run(supervisor.activate_supervisor());
  supervisor.spawn_task_registration("enterprise.usage.run-2", returning({}, &runs));
  auto exited = next_event();
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, "service.task_exited");
  // The body counts its run before it returns, and the exit event follows its end, so the count is
  // settled here.
  EXPECT_EQ(runs.load(), 1) << "a supervisor activated again takes registrations";
}

TEST_F(TaskSupervisorTest, ActivatingAgainKeepsTasksAndNames) {
  ASSERT_TRUE(register_task("trigger.events", cooperative()).value());
  run(supervisor.activate_supervisor());
  EXPECT_EQ(register_task("trigger.events", cooperative()), (std::expected<bool, std::string>(false)));
  EXPECT_EQ(run(supervisor.shutdown_tasks(5s)), (StopSummary{1, 0}));
}

TEST_F(TaskSupervisorTest, APanickingBodyLeavesNoEventAndKeepsItsName) {
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(register_task("delegation.plan-1",
                            [](async::CancellationToken) -> boost::asio::awaitable<TaskResult> {
                              co_await async::sleep_for(1ms);
                              throw std::runtime_error("plan runner broke");
                            })
                  .value());
  // Leaves the 1 ms sleep and the throw time to finish, so the next registration finds an ended
  // task to reap.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(register_task("delegation.plan-1", cooperative()), (std::expected<bool, std::string>(false)))
      << "reaping discarded the panic but the name stays taken";
  // The task that threw was already reaped, so it counts neither as completed nor as aborted.
  EXPECT_EQ(run(supervisor.shutdown_tasks(5s)), (StopSummary{0, 0}));
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("phase=panic"), std::string::npos);
  EXPECT_NE(err.find("message=plan runner broke"), std::string::npos);

  // The shutdown event being the first one received shows that the throw published no exit event
  // before it.
  auto only = next_event();
  ASSERT_TRUE(only);
  EXPECT_EQ(only->code, "service.shutdown");
}

}  // namespace
}  // namespace morvane::app
