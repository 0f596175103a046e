/*
 * Tests the runtime's two thread groups, io threads for coroutines and handlers and a pool for
 * blocking jobs, and how results travel between them. A job or coroutine answers with a
 * std::expected whose error is a JoinError, so a throw, a refusal after stop() or a dropped
 * coroutine reaches the caller as a value. The later tests cover shutdown, where queued jobs are
 * finished, waiting coroutines are destroyed and blocked callers still get an answer.
 */
#include "utils/async/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "utils/async/broadcast_channel.hpp"
#include "utils/async/io_thread.hpp"

namespace morvane::async {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockingJobsRunOffTheIoThreadsAndReturnTheirResult) {
  Runtime runtime({.io_threads = 2, .blocking_threads = 2});
  auto direct = runtime.submit_blocking([] { return on_io_thread(); });
  ASSERT_EQ(direct.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(direct.get(), (std::expected<bool, JoinError>(false)));

  // The runtime is passed as a parameter, which puts the reference in the coroutine frame, so the
  // body does not depend on the closure object.
  auto from_coroutine = runtime.block_on([](Runtime& rt) -> boost::asio::awaitable<std::string> {
    const bool started_on_io = on_io_thread();
    auto result = co_await rt.run_blocking([] { return std::string(on_io_thread() ? "io" : "pool"); });
    // Joins the thread kind seen before, during and after the job. "io:pool:io" shows that the
    // coroutine resumes on an io thread and not on the pool thread that produced the result.
    co_return std::string(started_on_io ? "io:" : "?:") + result.value() + (on_io_thread() ? ":io" : ":?");
  }(runtime));
  ASSERT_TRUE(from_coroutine.has_value());
  EXPECT_EQ(*from_coroutine, "io:pool:io");

  auto nothing = runtime.submit_blocking([] {});
  EXPECT_TRUE(nothing.get().has_value());
}

TEST(Runtime, APanickingJobGivesItsFailureTextAndThePoolCarriesOn) {
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  ::testing::internal::CaptureStderr();
  auto with_text = runtime.submit_blocking([]() -> int { throw std::runtime_error("no disk"); });
  auto without_text = runtime.submit_blocking([]() -> int { throw 5; });
  // Two results are nested here: the outer one tells whether the coroutine finished, the inner one
  // whether the job did. The job's throw belongs to the inner one, so awaited itself has a value.
  auto awaited = runtime.block_on(
      runtime.run_blocking([]() -> int { throw std::runtime_error("from coroutine"); }));
  auto first = with_text.get();
  auto second = without_text.get();
  // The capture ends after all three results are in, so each report has to be written before its
  // result is handed over.
  const auto err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "task " + std::to_string(first.error().task_id) + " panicked with message \"no disk\"");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "task " + std::to_string(second.error().task_id) + " panicked");
  ASSERT_TRUE(awaited.has_value());
  ASSERT_FALSE(awaited->has_value());
  EXPECT_EQ(awaited->error().message, std::optional<std::string>("from coroutine"));
  EXPECT_NE(err.find("message=no disk"), std::string::npos);
  EXPECT_NE(err.find("message=non-string panic payload"), std::string::npos);

  // The single pool thread has met three throwing jobs by now and must still be able to run this
  // one.
  EXPECT_EQ(runtime.submit_blocking([] { return 3; }).get(), (std::expected<int, JoinError>(3)));
}

TEST(Runtime, IoThreadsAreMarkedAndSurviveAThrowingHandler) {
  // One io thread: everything below runs on it in posting order.
  Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  ::testing::internal::CaptureStderr();
  runtime.spawn([]() -> boost::asio::awaitable<void> {
    throw std::runtime_error("coroutine failed");
    // Never reached, but the keyword makes the lambda a coroutine. Without it the throw would
    // happen while the lambda is being called, not inside the running coroutine.
    co_return;
  });
  // An exception from a plain handler leaves io_context::run(), so the io thread has to enter
  // run() again for the next coroutine to be served.
  boost::asio::post(runtime.io_context(), [] { throw std::runtime_error("handler failed"); });
  auto marked = runtime.block_on([]() -> boost::asio::awaitable<bool> { co_return on_io_thread(); }());
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(marked, (std::expected<bool, JoinError>(true)));
  EXPECT_NE(err.find("message=coroutine failed"), std::string::npos) << err;
  EXPECT_NE(err.find("message=handler failed"), std::string::npos) << err;
}

TEST(Runtime, StopFinishesQueuedJobsThenRefusesNewOnes) {
  std::atomic<int> ran{0};
  // Declared outside the block so that the future outlives the runtime: a refused job must have
  // its answer stored even after the runtime is gone.
  std::future<std::expected<void, JoinError>> late;
  {
    Runtime runtime({.io_threads = 1, .blocking_threads = 1});
    for (int i = 0; i < 5; ++i) {
      runtime.submit_blocking([&] {
        std::this_thread::sleep_for(2ms);
        ++ran;
      });
    }
    // Five jobs of 2 ms each share one thread, so some are normally still queued at this point.
    // stop() has to run them before it returns, hence the exact 5.
    runtime.stop();
    EXPECT_EQ(ran.load(), 5);
    late = runtime.submit_blocking([&] { ++ran; });
    // A repeated stop() must be harmless, and the destructor follows it right away.
    runtime.stop();
  }
  auto refused = late.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, JoinError::Kind::cancelled);
  EXPECT_EQ(ran.load(), 5);
}

TEST(Runtime, CoroutinesStillWaitingAreDroppedWithTheRuntime) {
  // Lives in the coroutine frame, so its flag is set when the frame is destroyed, even though the
  // coroutine never gets past its co_await.
  struct SetOnDestruction {
    std::atomic<bool>* flag;
    ~SetOnDestruction() { flag->store(true); }
  };
  std::atomic<bool> dropped{false};
  // Both coroutines count themselves in just before they suspend; the io
  // thread finishes that step before stop() joins it. A fixed sleep instead
  // let a slow caller reach block_on only after the runtime was gone.
  std::atomic<int> waiting{0};
  // Outlives the runtime so that the receivers can be counted at the end. Nothing is ever sent, so
  // both recv() calls stay suspended.
  BroadcastSender<int> sender(4);
  std::thread blocked_caller;
  {
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
    Runtime& rt = *runtime;
    auto receiver = std::make_shared<BroadcastReceiver<int>>(sender.subscribe());
    runtime->spawn([receiver, &dropped, &waiting]() -> boost::asio::awaitable<void> {
      SetOnDestruction guard{&dropped};
      ++waiting;
      co_await receiver->recv();
    });
    std::promise<std::expected<int, JoinError>> answer;
    auto answered = answer.get_future();
    // The lambda is mutable because set_value() changes the promise that was moved into it.
    blocked_caller = std::thread([&rt, &waiting, receiver, answer = std::move(answer)]() mutable {
      auto result = rt.block_on(
          [](std::shared_ptr<BroadcastReceiver<int>> r, std::atomic<int>& w) -> boost::asio::awaitable<int> {
            ++w;
            co_await r->recv();
            co_return 1;
          }(receiver, waiting));
      answer.set_value(result ? std::expected<int, JoinError>(1) : std::unexpected(result.error()));
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waiting.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(waiting.load(), 2) << "both coroutines suspended";
    runtime->stop();
    runtime.reset();
    ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "the blocked caller was answered";
    auto result = answered.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, JoinError::Kind::cancelled);
  }
  // Joined before the count is read, since this thread's closure also holds a share of the
  // receiver.
  blocked_caller.join();
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(sender.receiver_count(), 0u) << "the dropped coroutines released their receivers";
}

}  // namespace
}  // namespace morvane::async
