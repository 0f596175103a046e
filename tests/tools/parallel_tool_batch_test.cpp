/*
 * Checks how spawn_parallel_tool_batch limits, orders, cancels and isolates the calls of a batch,
 * with the fake runtime as the tool server. The function blocks until its batch is done, so tests
 * that need to look at calls in flight start it through std::async, wait for the fake's running
 * count, and then release or cancel. The permits come from tool_concurrency_limiter(), which
 * separate batches share, so a permit that was not returned would slow or block later tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_runtime.hpp"
#include "tools/parallel_tool_batch.hpp"
#include "tools/tool_fixtures.hpp"
#include "utils/async/runtime.hpp"
#include "utils/async/semaphore.hpp"

namespace morvane::tools::parallel_tool_batch_test {
namespace {

using nlohmann::json;

struct BatchFixture : ::testing::Test {
  async::Runtime runtime{async::RuntimeOptions{1, 24}};
  std::shared_ptr<test::FakeRuntime> fake = std::make_shared<test::FakeRuntime>();
  // Guards persisted, because the callback from context() may be reached by several calls of a
  // batch at once.
  std::mutex persisted_mutex;
  std::vector<std::size_t> persisted;

  // The callback captures the fixture, so a batch must end before the fixture does.
  ToolBatchContext context() {
    return ToolBatchContext{fake, fake, [this](std::size_t index, const ToolCallResult&) -> std::expected<void, std::string> {
                              std::lock_guard lock(persisted_mutex);
                              persisted.push_back(index);
                              return {};
                            }};
  }

  // Each call carries its position as "n", which the fake's default answer echoes back.
  static std::vector<SharedToolCall> calls(std::size_t count) {
    std::vector<SharedToolCall> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({test::mcp_tool("k", "S", "T"), json{{"n", i}}});
    return out;
  }

  // Members are destroyed in reverse order, runtime last, so it is stopped here while the fake,
  // the list and its mutex still exist.
  ~BatchFixture() override { runtime.stop(); }
};

TEST_F(BatchFixture, NineCallsRunAtMostEightAtOnceAndAnswerInCallOrder) {
  fake->hold_calls = true;
  auto batch = std::async(std::launch::async, [&] {
    return spawn_parallel_tool_batch(runtime, context(), calls(9), async::CancellationToken());
  });
  // If this fails, the future's destructor still waits for the batch, which ends because the fake
  // holds a call for ten seconds at most.
  ASSERT_TRUE(fake->wait_running(8));
  // The ninth call waits for a permit while eight are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fake->running(), 8u);
  fake->release();
  ASSERT_EQ(batch.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto results = batch.get();
  EXPECT_EQ(fake->max_concurrent(), 8u);
  ASSERT_EQ(results.size(), 9u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    // The calls may finish in any order, so the echoed number shows that result i belongs to call
    // i.
    EXPECT_EQ(results[i]->output["echo"]["n"], i);
  }
  EXPECT_EQ(persisted.size(), 9u);
  EXPECT_EQ(tool_concurrency_limiter().available(), tool_concurrency_permits);
}

TEST_F(BatchFixture, CancelledRunsStartNothingAndEmptyBatchesReturnAtOnce) {
  EXPECT_TRUE(spawn_parallel_tool_batch(runtime, context(), {}, async::CancellationToken()).empty());

  async::CancellationToken cancel;
  cancel.cancel();
  const auto results = spawn_parallel_tool_batch(runtime, context(), calls(3), cancel);
  // A cancelled batch still gives one result per call, here three errors, so callers can pair
  // results with calls.
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_EQ(r.error(), "operation.cancelled: tool execution cancelled");
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_TRUE(persisted.empty());
}

TEST_F(BatchFixture, WaitingCallsEndWhenTheirRunIsCancelled) {
  // Another run holds every permit.
  fake->hold_calls = true;
  auto busy = std::async(std::launch::async, [&] {
    return spawn_parallel_tool_batch(runtime, context(), calls(8), async::CancellationToken());
  });
  ASSERT_TRUE(fake->wait_running(8));
  async::CancellationToken cancel;
  auto waiting = std::async(std::launch::async, [&] {
    return spawn_parallel_tool_batch(runtime, ToolBatchContext{fake, fake, nullptr}, calls(2), cancel);
  });
  // Gives the second batch time to start waiting for permits. If it is slower than that, the token
  // is already cancelled when it starts and the errors are the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.cancel();
  // The waiting batch has to end here while all eight permits are still held; release() comes
  // later.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (const auto& r : waiting.get()) EXPECT_EQ(r.error(), "operation.cancelled: tool execution cancelled");
  fake->release();
  ASSERT_EQ(busy.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Eight, not ten: neither waiting call reached the runtime.
  EXPECT_EQ(fake->calls().size(), 8u);
}

TEST_F(BatchFixture, PersistenceFailuresAndFaultsStayWithTheirCall) {
  fake->mcp_answer = [](const std::string&, const json& args) -> std::expected<json, std::string> {
    // An exception from the runtime becomes the error of this one call instead of ending the
    // batch.
    if (args["n"] == 1) throw std::runtime_error("server exploded");
    return json("fine");
  };
  ToolBatchContext ctx{fake, fake, [](std::size_t index, const ToolCallResult&) -> std::expected<void, std::string> {
                         // Call 2 has already run when persisting fails, so its good answer is
                         // replaced by an error that says so.
                         if (index == 2) return std::unexpected("storage.failed: disk full");
                         return {};
                       }};
  const auto results = spawn_parallel_tool_batch(runtime, std::move(ctx), calls(4), async::CancellationToken());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_TRUE(results[1].error().starts_with("Parallel tool task failed: ")) << results[1].error();
  EXPECT_EQ(results[2].error(), "context.recoverable: result persistence failed after execution: storage.failed: disk full");
  EXPECT_TRUE(results[3]);
  // The permits come back even after the exception.
  EXPECT_EQ(tool_concurrency_limiter().available(), tool_concurrency_permits);
}

}  // namespace
}  // namespace morvane::tools::parallel_tool_batch_test
