#include "app/run_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace morvane::app {
namespace {

using namespace std::chrono_literals;

// Runs one after the other take the thread the last one left; runs of two
// conversations work at once, however many wait behind one of them.
TEST(RunThreadsTest, RunsReuseIdleThreadsAndOnlyAConversationsOwnRunsWait) {
  RunThreads runs;
  std::vector<std::thread::id> seen;
  for (int n = 0; n < 5; ++n) {
    std::promise<std::thread::id> ran;
    ASSERT_TRUE(runs.start("c1", [&] { ran.set_value(std::this_thread::get_id()); }));
    seen.push_back(ran.get_future().get());
    // The run is over once the count says so: then its thread is idle.
    for (int wait = 0; runs.running() != 0 && wait < 2000; ++wait) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(runs.threads(), 1u);
  for (const auto& id : seen) EXPECT_EQ(id, seen.front());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> second_started = 0;
  ASSERT_TRUE(runs.start("c1", [released] { released.wait(); }));
  ASSERT_TRUE(runs.start("c1", [&] { ++second_started; }));
  std::promise<void> other;
  ASSERT_TRUE(runs.start("c2", [&] { other.set_value(); }));
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second_started.load(), 0);
  release.set_value();
  runs.close();
  EXPECT_EQ(second_started.load(), 1);
  EXPECT_EQ(runs.running(), 0u);
  EXPECT_FALSE(runs.start("c3", [] {}));
}

// A run that fails with an exception leaves its thread for the next run.
TEST(RunThreadsTest, APanickingRunEndsAndTheNextOneRuns) {
  RunThreads runs;
  ASSERT_TRUE(runs.start("c1", [] { throw std::runtime_error("boom"); }));
  std::promise<void> next;
  ASSERT_TRUE(runs.start("c1", [&] { next.set_value(); }));
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(runs.close_within(5000ms));
}

}  // namespace
}  // namespace morvane::app
