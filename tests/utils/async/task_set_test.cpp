/*
 * Tests a named group of tasks, made of coroutines and blocking jobs, whose outcomes are collected
 * one at a time as they finish. An outcome carries the task's name, its id and either a result or
 * a JoinError, and taking it removes the task from the set. The tests hold tasks open with tokens,
 * promises or long sleeps, so that what is running and what is finished is known at each check.
 * Aborting is covered for suspended coroutines and for jobs still queued.
 */
#include "utils/async/task_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "utils/async/semaphore.hpp"
#include "utils/async/sleep.hpp"
#include "utils/async/eventually.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

// Placed at the top of a coroutine body, it shows when the frame is destroyed, including when the
// coroutine is dropped in the middle of a wait.
struct SetFlagOnDestruction {
  std::atomic<bool>* flag;
  ~SetFlagOnDestruction() { flag->store(true); }
};

class TaskSetTest : public ::testing::Test {
 protected:
  // A fixture member outlives the test body, so each TaskSet built on it is destroyed before the
  // runtime.
  Runtime runtime{{.io_threads = 2, .blocking_threads = 2}};
};

TEST_F(TaskSetTest, JoinsFinishedTasksWithTheirNamesAndResults) {
  TaskSet<int> tasks(runtime);
  CancellationToken release_slow;
  tasks.spawn("fast", []() -> boost::asio::awaitable<int> { co_return 1; });
  tasks.spawn("slow", [release_slow]() -> boost::asio::awaitable<int> {
    co_await release_slow.cancelled();
    co_return 2;
  });
  tasks.spawn_blocking("pool", [] { return 3; });

  // A set, because "fast" and "pool" may finish in either order. "slow" cannot be among them until
  // its token is cancelled.
  std::set<std::pair<std::string, int>> first_two;
  for (int i = 0; i < 2; ++i) {
    auto outcome = tasks.join_next_blocking(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->result.has_value());
    first_two.emplace(outcome->name, *outcome->result);
  }
  EXPECT_EQ(first_two, (std::set<std::pair<std::string, int>>{{"fast", 1}, {"pool", 3}}));
  EXPECT_EQ(tasks.running_names(), std::vector<std::string>{"slow"});
  // An empty answer here means that nothing has finished yet, not that the set is empty.
  EXPECT_FALSE(tasks.try_join_next());
  EXPECT_FALSE(tasks.join_next_blocking(std::chrono::steady_clock::now() + 20ms));

  release_slow.cancel();
  auto last = runtime.block_on(tasks.join_next());
  // The first check is for block_on, the second for the optional outcome inside. On an empty set,
  // as below, the first holds and the second is empty.
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((**last).name, "slow");
  EXPECT_EQ((**last).result, (std::expected<int, JoinError>(2)));
  EXPECT_TRUE(tasks.empty());
  auto none = runtime.block_on(tasks.join_next());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(TaskSetTest, APanicEndsOnlyThatTaskWithItsFailureText) {
  TaskSet<void> tasks(runtime);
  ::testing::internal::CaptureStderr();
  const auto with_text = tasks.spawn("boom", []() -> boost::asio::awaitable<void> {
    // Suspends first, so this exception is thrown after a resume, while "odd" throws in its first
    // step.
    co_await sleep_for(1ms);
    throw std::runtime_error("exploded");
  });
  const auto without_text = tasks.spawn("odd", []() -> boost::asio::awaitable<void> {
    throw 17;
    // Never reached, but it makes the lambda a coroutine, so the throw ends the task and not the
    // call to spawn.
    co_return;
  });
  tasks.spawn("fine", []() -> boost::asio::awaitable<void> { co_return; });
  // Keyed by name because the three tasks may finish in any order.
  std::map<std::string, std::expected<void, JoinError>> results;
  for (int i = 0; i < 3; ++i) {
    auto outcome = tasks.join_next_blocking(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(outcome);
    results.emplace(outcome->name, outcome->result);
  }
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(results.at("fine").has_value());
  ASSERT_FALSE(results.at("boom").has_value());
  EXPECT_EQ(results.at("boom").error().text(), "task " + std::to_string(with_text) + " panicked with message \"exploded\"");
  ASSERT_FALSE(results.at("odd").has_value());
  EXPECT_EQ(results.at("odd").error().text(), "task " + std::to_string(without_text) + " panicked");
  EXPECT_NE(err.find("location=" __FILE__ ":"), std::string::npos) << err;
  EXPECT_NE(err.find("message=exploded"), std::string::npos) << err;
  EXPECT_NE(err.find("message=non-string panic payload"), std::string::npos) << err;
}

TEST_F(TaskSetTest, AbortDropsWaitingTasksAtOnceAndRunsTheirDestructors) {
  TaskSet<void> tasks(runtime);
  std::atomic<bool> sleeper_gone{false}, waiter_gone{false}, acquirer_gone{false};
  CancellationToken ignored;
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  tasks.spawn("sleeper", [&]() -> boost::asio::awaitable<void> {
    SetFlagOnDestruction guard{&sleeper_gone};
    co_await sleep_for(1h);
  });
  tasks.spawn("waiter", [&, ignored]() -> boost::asio::awaitable<void> {
    SetFlagOnDestruction guard{&waiter_gone};
    co_await ignored.cancelled();
  });
  tasks.spawn("acquirer", [&]() -> boost::asio::awaitable<void> {
    SetFlagOnDestruction guard{&acquirer_gone};
    auto permit = co_await semaphore.async_acquire(CancellationToken());
  });
  // Time for all three to reach their co_await. A coroutine that had not started would have no
  // guard to destroy, and its flag would stay false.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tasks.running_names(), (std::vector<std::string>{"sleeper", "waiter", "acquirer"}));

  tasks.abort_all();
  EXPECT_TRUE(tasks.running_names().empty());
  for (int i = 0; i < 3; ++i) {
    // Does not wait: the cancelled outcomes must be ready as soon as abort_all() returns.
    auto outcome = tasks.try_join_next();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->result.has_value());
    EXPECT_EQ(outcome->result.error().text(), "task " + std::to_string(outcome->task_id) + " was cancelled");
  }
  // Polled, because the frames may be destroyed on the io threads a little after the outcomes are
  // available.
  EXPECT_TRUE(eventually([&] { return sleeper_gone && waiter_gone && acquirer_gone; }));
  // Aborting drops the waiting task and leaves the token it waited on alone.
  EXPECT_FALSE(ignored.is_cancelled());

  held.reset();
  // Had the aborted waiter stayed in the queue, the released permit could have gone to it and the
  // count would be 0.
  EXPECT_EQ(semaphore.available(), 1u) << "the aborted acquirer left the queue";
}

TEST_F(TaskSetTest, AbortedBlockingJobsThatHaveNotStartedNeverRun) {
  // One pool thread, so "busy" occupies it and "queued" cannot start before release is set.
  Runtime small({.io_threads = 1, .blocking_threads = 1});
  TaskSet<int> tasks(small);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> second_ran{false};
  tasks.spawn_blocking("busy", [released] {
    released.wait();
    return 1;
  });
  tasks.spawn_blocking("queued", [&] {
    second_ran = true;
    return 2;
  });
  // Lets "busy" start. If it were still waiting, abort_all() would cancel it too.
  std::this_thread::sleep_for(20ms);
  tasks.abort_all();
  auto queued = tasks.try_join_next();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->name, "queued");
  EXPECT_EQ(queued->result.error().kind, JoinError::Kind::cancelled);
  EXPECT_EQ(tasks.running_names(), std::vector<std::string>{"busy"}) << "a started job runs to its end";

  release.set_value();
  auto busy = tasks.join_next_blocking(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result, (std::expected<int, JoinError>(1)));
  // stop() finishes what is left in the pool's queue, so reading the flag after it proves that the
  // aborted job was skipped and not merely late.
  small.stop();
  EXPECT_FALSE(second_ran.load());
}

TEST_F(TaskSetTest, JoinWithDeadlineGivesUpWhileTasksStillRun) {
  TaskSet<void> tasks(runtime);
  CancellationToken stop;
  tasks.spawn("runner", [stop]() -> boost::asio::awaitable<void> { co_await stop.cancelled(); });
  auto timed_out =
      runtime.block_on(tasks.join_next_until(std::chrono::steady_clock::now() + 30ms));
  ASSERT_TRUE(timed_out);
  EXPECT_FALSE(*timed_out);
  // Giving up at the deadline leaves the task in the set, so the later join can still collect it.
  EXPECT_EQ(tasks.size(), 1u);
  stop.cancel();
  auto finished = runtime.block_on(tasks.join_next_until(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ((**finished).name, "runner");
}

}  // namespace
}  // namespace morvane::async
