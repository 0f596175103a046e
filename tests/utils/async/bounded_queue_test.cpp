/*
 * Exercises BoundedQueue through its non-blocking, blocking and awaiting calls, with capacities
 * small enough that one or two items fill it. The same rules are checked from several sides: items
 * leave in the order they came, a refused item stays with its caller, and closing stops pushes but
 * lets takers empty the queue. The AsyncPushTest fixture runs producers as coroutines on an
 * io_context and records how each push ended. The last test covers a producer whose task is
 * aborted while it waits.
 */
#include "utils/async/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/async/runtime.hpp"
#include "utils/async/task_set.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedQueueTest, TryPushFillsToCapacityAndKeepsTheRefusedItem) {
  BoundedQueue<std::unique_ptr<int>> queue(2);
  std::vector<std::unique_ptr<int>> items;
  // unique_ptr cannot be copied, so a push that took the item before finding the queue full would
  // leave a null pointer here.
  for (int i = 0; i < 3; ++i) items.push_back(std::make_unique<int>(i));

  EXPECT_EQ(queue.try_push(items[0]), PushStatus::pushed);
  EXPECT_EQ(queue.try_push(items[1]), PushStatus::pushed);
  EXPECT_EQ(queue.try_push(items[2]), PushStatus::full);
  ASSERT_NE(items[2], nullptr);
  EXPECT_EQ(*items[2], 2);

  // The first star opens the optional that pop returns, the second the pointer inside it.
  EXPECT_EQ(**queue.pop(), 0);
  EXPECT_EQ(queue.try_push(items[2]), PushStatus::pushed);
  EXPECT_EQ(**queue.pop(), 1);
  EXPECT_EQ(**queue.pop(), 2);
  EXPECT_FALSE(queue.try_pop().has_value());
}

TEST(BoundedQueueTest, CloseRefusesPushesAndLetsTakersDrain) {
  BoundedQueue<std::string> queue(4);
  std::string a = "a", b = "b", c = "c";
  ASSERT_EQ(queue.try_push(a), PushStatus::pushed);
  ASSERT_EQ(queue.try_push(b), PushStatus::pushed);
  queue.close();
  EXPECT_EQ(queue.try_push(c), PushStatus::closed);
  // The deadline is still a second away, so the status must say closed rather than timed_out.
  EXPECT_EQ(queue.push_until(c, Clock::now() + 1s), PushStatus::closed);
  EXPECT_EQ(c, "c");
  EXPECT_EQ(queue.pop(), std::optional<std::string>("a"));
  EXPECT_EQ(queue.pop(), std::optional<std::string>("b"));
  EXPECT_EQ(queue.pop(), std::nullopt);

  BoundedQueue<std::string> other(4);
  std::string x = "x";
  ASSERT_EQ(other.try_push(x), PushStatus::pushed);
  // Hands the remaining items to the caller, so a later pop finds nothing, unlike after a plain
  // close.
  auto rest = other.close_and_drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], "x");
  EXPECT_EQ(other.pop(), std::nullopt);
}

TEST(BoundedQueueTest, BlockedTakerWakesOnPushAndOnClose) {
  BoundedQueue<int> queue(1);
  std::optional<int> taken;
  std::thread taker([&] { taken = queue.pop(); });
  // Gives the taker time to block in pop. If it is slower than that, it finds the item already
  // there and the result is the same.
  std::this_thread::sleep_for(5ms);
  int value = 7;
  ASSERT_EQ(queue.try_push(value), PushStatus::pushed);
  taker.join();
  EXPECT_EQ(taken, 7);

  // Starts with a value, so the nullopt expected below can only come from pop.
  std::optional<int> after_close = 1;
  std::thread second([&] { after_close = queue.pop(); });
  std::this_thread::sleep_for(5ms);
  queue.close();
  second.join();
  EXPECT_EQ(after_close, std::nullopt);
}

TEST(BoundedQueueTest, PushUntilWaitsForASlotOrTheDeadline) {
  BoundedQueue<int> queue(1);
  int first = 1, second = 2;
  ASSERT_EQ(queue.try_push(first), PushStatus::pushed);
  // The item in the queue is never taken here, so the push must run into its deadline. second
  // keeps its value and is pushed again below.
  EXPECT_EQ(queue.push_until(second, Clock::now() + 20ms), PushStatus::timed_out);

  std::thread taker([&] {
    std::this_thread::sleep_for(10ms);
    (void)queue.pop();
  });
  EXPECT_EQ(queue.push_until(second, Clock::now() + 10s), PushStatus::pushed);
  taker.join();
  EXPECT_EQ(queue.pop(), 2);
}

// Runs the awaiting producers on one io_context thread while the test takes.
class AsyncPushTest : public ::testing::Test {
 protected:
  // The queue is captured by reference and must outlive the coroutine. Nothing runs until the
  // context is run or polled.
  void start(BoundedQueue<int>& queue, int value, Clock::duration limit) {
    // co_spawn gets the lambda itself, not the awaitable it returns, and so keeps the captures
    // alive while the coroutine is suspended.
    boost::asio::co_spawn(
        context_,
        [&queue, value, limit, this]() -> boost::asio::awaitable<void> {
          auto status = co_await queue.async_push(value, Clock::now() + limit);
          // The lock is taken after the await, so it is not held across a suspension. It guards
          // outcomes_, which the test reads from its own thread.
          std::lock_guard lock(mutex_);
          outcomes_.emplace_back(value, status);
        },
        boost::asio::detached);
  }
  void run_in_background() {
    // run() returns once no work is left, so finish() waits until the spawned producers have
    // ended.
    thread_ = std::thread([this] { context_.run(); });
  }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::pair<int, PushStatus>> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }
  // Destroying a thread that is still joinable would terminate the program.
  ~AsyncPushTest() override { finish(); }

  boost::asio::io_context context_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<int, PushStatus>> outcomes_;
};

TEST_F(AsyncPushTest, AwaitingProducersGetSlotsInArrivalOrder) {
  BoundedQueue<int> queue(1);
  int zero = 0;
  ASSERT_EQ(queue.try_push(zero), PushStatus::pushed);
  for (int v = 1; v <= 3; ++v) start(queue, v, 10s);
  // Let all three reach their wait before anything is taken.
  context_.poll();
  EXPECT_TRUE(outcomes().empty());
  run_in_background();
  // Producers are waiting; each take lets exactly the next one in.
  std::vector<int> taken;
  // Takes four items: the 0 that filled the queue, then 1, 2 and 3 as each pop frees the single
  // slot. pop blocks until the next producer has delivered, so no sleeps are needed.
  for (int i = 0; i < 4; ++i) {
    auto item = queue.pop();
    ASSERT_TRUE(item.has_value());
    taken.push_back(*item);
  }
  finish();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3}));
  for (const auto& [value, status] : outcomes()) EXPECT_EQ(status, PushStatus::pushed) << value;
  EXPECT_EQ(outcomes().size(), 3u);
}

TEST_F(AsyncPushTest, AwaitingProducerTimesOutOrSeesTheClose) {
  BoundedQueue<int> queue(1);
  int zero = 0;
  ASSERT_EQ(queue.try_push(zero), PushStatus::pushed);
  start(queue, 1, 20ms);
  start(queue, 2, 10s);
  run_in_background();
  // Waits up to about two seconds for the 20 ms producer to time out. Closing earlier would give
  // both producers the closed status.
  for (int i = 0; i < 2000; ++i) {
    if (!outcomes().empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  queue.close();
  finish();
  auto seen = outcomes();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(1, PushStatus::timed_out));
  EXPECT_EQ(seen[1], std::make_pair(2, PushStatus::closed));
  // Neither refused value got in: the first item is still there, and after it the closed queue is
  // empty.
  EXPECT_EQ(queue.pop(), 0);
  EXPECT_EQ(queue.pop(), std::nullopt);
}

TEST_F(AsyncPushTest, FreeSlotIsTakenWithoutWaiting) {
  BoundedQueue<int> queue(2);
  start(queue, 5, 10s);
  // Runs on the test's own thread. With a slot free the push completes without a taker, so run()
  // returns.
  context_.run();
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].second, PushStatus::pushed);
  EXPECT_EQ(queue.try_pop(), 5);
}

// Aborting a task that waits to push keeps its place in line: the item is
// still delivered when a slot frees, and the task never resumes.
TEST(BoundedQueueAbortTest, AbortedProducerKeepsItsPlaceAndNeverResumes) {
  Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
  BoundedQueue<int> queue(1);
  int zero = 0;
  ASSERT_EQ(queue.try_push(zero), PushStatus::pushed);
  // The coroutine shares ownership of both flags, so they stay valid however long its frame lives.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // Declared after the runtime and the queue, so it is destroyed before both.
  TaskSet<void> tasks(runtime);
  tasks.spawn("producer", [&queue, started, resumed]() -> boost::asio::awaitable<void> {
    started->store(true);
    co_await queue.async_push(7, Clock::now() + 10s);
    resumed->store(true);
  });
  for (int i = 0; i < 2000 && !started->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(started->load());
  tasks.abort_all();
  // The cancelled outcome is there right after the abort, before a slot has been freed.
  auto outcome = tasks.try_join_next();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->result.error().kind, JoinError::Kind::cancelled);

  // Taking 0 frees the slot, and 7 comes through although its task has already been reported as
  // cancelled.
  EXPECT_EQ(queue.pop(), 0);
  EXPECT_EQ(queue.pop(), 7);
  // Leaves time for a wrongly resumed coroutine to set its flag before it is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(resumed->load());
}

}  // namespace
}  // namespace morvane::async
