/*
 * Exercises cancellation as a tree of shared states: cancelling a token reaches its copies and
 * descendants, while parents and siblings stay live. The same event is then observed in four ways,
 * by polling, by a registered callback, by a blocking wait and by a coroutine. Each test also
 * checks a token that is cancelled before the observer arrives, or a wait that ends by its
 * deadline, because those paths return without any later wake-up.
 */
#include "utils/async/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/async/runtime.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, ChildrenFollowTheirParentButNeverTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // The middle token goes first, while root is still live, so the checks can tell downward spread
  // from upward or sideways spread.
  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";

  // Copies share one state, so cancelling the copy cancels its source, and equality compares that
  // state: a fresh token is unequal.
  CancellationToken copy_source;
  auto copy = copy_source;
  copy.cancel();
  EXPECT_TRUE(copy_source.is_cancelled());
  EXPECT_TRUE(copy == copy_source);
  EXPECT_FALSE(copy == CancellationToken());
}

TEST(CancellationToken, CallbacksRunOnceOnCancelOrAtOnceWhenAlreadyCancelled) {
  CancellationToken parent;
  auto child = parent.child();
  std::atomic<int> on_parent{0}, on_child{0}, removed{0};

  auto parent_registration = parent.on_cancel([&] { ++on_parent; });
  auto child_registration = child.on_cancel([&] { ++on_child; });
  {
    // The registration owns the callback. Leaving this scope removes it, just as reset() does
    // below, so removed stays 0.
    auto gone = parent.on_cancel([&] { ++removed; });
    EXPECT_TRUE(gone.registered());
  }
  auto reset_one = parent.on_cancel([&] { ++removed; });
  reset_one.reset();
  EXPECT_FALSE(reset_one.registered());

  parent.cancel();
  parent.cancel();
  child.cancel();
  EXPECT_EQ(on_parent.load(), 1);
  EXPECT_EQ(on_child.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  // Once its callback has fired, a registration counts as no longer registered.
  EXPECT_FALSE(parent_registration.registered());

  int late = 0;
  auto late_registration = parent.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "runs on the registering thread before on_cancel returns";
  EXPECT_FALSE(late_registration.registered());
}

TEST(CancellationToken, ACallbackThatThrowsDoesNotStopTheOthers) {
  CancellationToken token;
  int ran = 0;
  // The thrower is registered ahead of the counter, so cancel() has to contain the exception and
  // carry on for ran to reach 1.
  auto first = token.on_cancel([] { throw std::runtime_error("callback failed"); });
  auto second = token.on_cancel([&] { ++ran; });
  ::testing::internal::CaptureStderr();
  token.cancel();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, 1);
  EXPECT_NE(err.find("phase=panic"), std::string::npos);
  EXPECT_NE(err.find("message=callback failed"), std::string::npos);
}

TEST(CancellationToken, BlockingWaitEndsOnCancelOrDeadline) {
  CancellationToken token;
  EXPECT_FALSE(token.wait_for(20ms));

  auto child = token.child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_TRUE(child.wait_for(10s));
  canceller.join();
  // The deadline has already passed here, yet the result is true because cancellation takes
  // precedence over the timeout.
  EXPECT_TRUE(child.wait_until(std::chrono::steady_clock::now()));
}

TEST(CancellationToken, CoroutinesWaitForCancellation) {
  Runtime runtime({.io_threads = 2, .blocking_threads = 1});
  CancellationToken token;
  auto child = token.child();
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    // Lambda captures live in the closure and not in the coroutine frame, so the closure must stay
    // alive for as long as the coroutine runs.
    runtime.spawn([child, &woke]() -> boost::asio::awaitable<void> {
      co_await child.cancelled();
      ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woke.load(), 0);
  token.cancel();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (woke.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woke.load(), 3);

  auto already = runtime.block_on(token.cancelled());
  EXPECT_TRUE(already.has_value());
}

}  // namespace
}  // namespace morvane::async
