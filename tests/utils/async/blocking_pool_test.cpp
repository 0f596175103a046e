#include "utils/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "utils/async/eventually.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(BlockingPool, StartsThreadsOnDemandUpToItsLimitAndEndsIdleOnes) {
  BlockingPool pool(3, "test-pool", 200ms);
  EXPECT_EQ(pool.thread_count(), 0u) << "an unused pool holds no thread";

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  auto held = [&] {
    ++running;
    released.wait_for(10s);
    ++done;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.post(held));
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running.load(), 3) << "never more threads than the limit";
  EXPECT_EQ(pool.thread_count(), 3u);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 5; })) << "the queued jobs ran on the same threads";
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << "idle threads end after the keep-alive";

  // A pool whose threads ended starts new ones for new work.
  std::atomic<bool> on_pool{false};
  std::promise<void> ran;
  ASSERT_TRUE(pool.post([&] {
    on_pool = pool.on_pool_thread();
    ran.set_value();
  }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(on_pool.load());
  EXPECT_FALSE(pool.on_pool_thread());
  pool.stop();
  EXPECT_FALSE(pool.post([] {})) << "a stopped pool refuses work";
}

TEST(BlockingPool, StopRunsTheQueuedJobsToTheEnd) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.post([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      }));
    }
    pool.stop();
    EXPECT_EQ(ran.load(), 20);
  }
}

// Jobs queued behind a busy thread run in the order they were posted, also
// once the queue has grown past its first room.
TEST(BlockingPool, QueuedJobsRunInTheOrderTheyCame) {
  std::vector<int> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    BlockingPool pool(1);
    ASSERT_TRUE(pool.post([&] { released.wait(); }));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.post([&order, i] { order.push_back(i); }));
    release.set_value();
    pool.stop();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A thread that finished a job polls a while before it sleeps, and a post
// wakes a sleeper only when no polling thread can take the job. Posts after
// gaps on both sides of that while meet a polling thread, one about to sleep
// or a sleeping one; each job must still start at once, not after the
// keep-alive wakes a thread by itself.
TEST(BlockingPool, EveryJobStartsWhateverTheGapBeforeIt) {
  BlockingPool pool(2, "test-pool", 30s);
  const std::vector<std::chrono::microseconds> gaps = {0us, 3us, 20us, 45us, 50us, 55us, 80us, 300us, 2000us};
  for (int round = 0; round < 20; ++round) {
    for (const auto gap : gaps) {
      std::this_thread::sleep_for(gap);
      std::promise<void> ran;
      ASSERT_TRUE(pool.post([&] { ran.set_value(); }));
      ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "gap " << gap.count() << " us";
    }
  }
  // Posts from several threads at once, each waiting for its own job.
  std::atomic<int> late{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&, caller] {
      for (int i = 0; i < 200; ++i) {
        std::promise<void> ran;
        if (!pool.post([&] { ran.set_value(); })) ++late;
        if (ran.get_future().wait_for(5s) != std::future_status::ready) ++late;
        std::this_thread::sleep_for(gaps[(i + caller) % gaps.size()]);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace morvane::async
