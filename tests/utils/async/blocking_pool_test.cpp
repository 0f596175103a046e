#include "utils/async/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace morvane::async
