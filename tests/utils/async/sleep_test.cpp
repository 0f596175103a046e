/*
 * Checks that a coroutine sleep lasts its full time and that a cancelled token cuts it short. With
 * a token the sleep yields true for a full sleep and false for a cancelled one.
 */
#include "utils/async/sleep.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "utils/async/runtime.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Sleep, SleepsTheFullTimeUnlessCancelled) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});

  const auto started = Clock::now();
  EXPECT_TRUE(runtime.block_on(sleep_for(20ms)).has_value());
  EXPECT_GE(Clock::now() - started, 20ms);

  CancellationToken never;
  EXPECT_EQ(runtime.block_on(sleep_for(20ms, never)), (std::expected<bool, JoinError>(true)));

  CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  // An hour is far longer than the test may take, so false can come only from the cancellation
  // after about 20 ms.
  EXPECT_EQ(runtime.block_on(sleep_for(1h, cancel)), (std::expected<bool, JoinError>(false)));
  canceller.join();
  EXPECT_EQ(runtime.block_on(sleep_until(Clock::now() + 1h, cancel)), (std::expected<bool, JoinError>(false)))
      << "an already cancelled token ends the sleep at once";
}

}  // namespace
}  // namespace morvane::async
