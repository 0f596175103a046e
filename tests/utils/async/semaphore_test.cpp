/*
 * Tests a counting semaphore whose permits are owned objects that return themselves on
 * destruction. The same permits can be taken without waiting, by a blocking wait or by a
 * coroutine, and the waits can end by cancellation, the blocking one also by a deadline. After
 * failed waits the count is checked again, so a permit lost to an abandoned waiter would show.
 */
#include "utils/async/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "utils/async/runtime.hpp"
#include "utils/async/eventually.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(Semaphore, PermitsAreCountedAndGivenBackOnDestruction) {
  Semaphore semaphore(2);
  auto a = semaphore.try_acquire();
  auto b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);
  {
    auto moved = std::move(*a);
    // The optional still holds the moved-from permit. Destroying that must give nothing back, or
    // the count would rise while moved is alive.
    a.reset();
    EXPECT_EQ(semaphore.available(), 0u) << "a moved-from permit holds nothing";
  }
  EXPECT_EQ(semaphore.available(), 1u);
  Semaphore copy = semaphore;
  // The permit is a temporary that dies with this statement, so the count is back at 1 on the next
  // line.
  EXPECT_TRUE(copy.try_acquire()) << "copies share the permits";
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, BlockingAcquireEndsWithAPermitCancellationOrDeadline) {
  Semaphore semaphore(1);
  CancellationToken never;
  auto held = semaphore.acquire(never);
  ASSERT_TRUE(held);

  EXPECT_FALSE(semaphore.acquire_until(never, std::chrono::steady_clock::now() + 20ms));

  CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  EXPECT_FALSE(semaphore.acquire(cancel));
  canceller.join();

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto next = semaphore.acquire_until(never, std::chrono::steady_clock::now() + 10s);
  releaser.join();
  EXPECT_TRUE(next);
  next.reset();
  EXPECT_EQ(semaphore.available(), 1u) << "cancelled and timed-out waits took nothing";
  // A permit is free here, so the refusal comes from the token alone.
  EXPECT_FALSE(semaphore.acquire(cancel)) << "a token cancelled beforehand gets nothing";
}

TEST(Semaphore, AwaitingAcquirersAreServedInArrivalOrderAndCancellationTakesNothing) {
  Runtime runtime({.io_threads = 2, .blocking_threads = 1});
  Semaphore semaphore(1);
  auto held = semaphore.try_acquire();
  std::vector<int> order;
  std::mutex order_mutex;
  std::atomic<int> finished{0};
  CancellationToken never;
  CancellationToken cancel_second;
  const auto start = [&](int n, CancellationToken token) {
    runtime.spawn([&, n, token]() -> boost::asio::awaitable<void> {
      auto permit = co_await semaphore.async_acquire(token);
      {
        std::lock_guard lock(order_mutex);
        // The sign records the outcome: n for a permit, -n for a cancelled wait.
        order.push_back(permit ? n : -n);
      }
      ++finished;
    });
    // Gives this coroutine time to join the queue before the next one starts. With two io threads
    // the arrival order would otherwise be open.
    std::this_thread::sleep_for(20ms);
  };
  start(1, never);
  start(2, cancel_second);
  start(3, never);
  cancel_second.cancel();
  // Waits until the second has recorded -2 before the permit is released. Then 1 gets the permit,
  // and 3 gets it when 1 ends, which makes -2, 1, 3.
  ASSERT_TRUE(eventually([&] { return finished.load() == 1; }));
  held.reset();
  ASSERT_TRUE(eventually([&] { return finished.load() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{-2, 1, 3}));
  // Polled because finished is raised while the coroutine still holds its permit.
  EXPECT_TRUE(eventually([&] { return semaphore.available() == 1; }));
}

}  // namespace
}  // namespace morvane::async
