/*
 * Runs the periodic artifact refresh on a real runtime, with lambdas standing for the sync and the
 * announcement, until its token is cancelled. One test lets two periods pass and cancels from
 * inside the second sync; the other cancels from a second thread long before its period is over.
 * Both expect the task to end with a value, so cancellation is a normal end and not an error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "enterprise/sync_refresh_task.hpp"

namespace morvane::enterprise {
namespace {

using namespace std::chrono_literals;

TEST(ArtifactRefreshTask, FirstSyncOnePeriodAfterStartFailuresLoggedResultsAnnounced) {
  async::Runtime runtime;
  async::CancellationToken token;
  const auto started = std::chrono::steady_clock::now();
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::duration> calls;
  std::vector<EnterpriseSyncResult> announced;

  ArtifactRefresh refresh{
      .sync = [&]() -> std::expected<EnterpriseSyncResult, std::string> {
        std::lock_guard lock(mutex);
        calls.push_back(std::chrono::steady_clock::now() - started);
        if (calls.size() == 1) return std::unexpected(std::string("service down"));
        // Cancelling from inside the second sync ends the loop, yet the result of that sync must
        // still be announced before the task returns.
        if (calls.size() >= 2) token.cancel();
        return EnterpriseSyncResult{false, "not_connected", 0, std::nullopt};
      },
      .announce = [&](const EnterpriseSyncResult& result) {
        std::lock_guard lock(mutex);
        announced.push_back(result);
      },
      .period = 200ms,
  };
  ::testing::internal::CaptureStderr();
  auto ended = runtime.block_on(artifact_refresh_task(refresh, runtime, token));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended.has_value());

  ASSERT_EQ(calls.size(), 2u);
  // Only lower bounds are checked, since a busy machine may run late. The 400ms for the second
  // call shows that a failed sync is not retried early but waits a whole period.
  EXPECT_GE(calls[0], 200ms);
  EXPECT_GE(calls[1], 400ms);
  EXPECT_THAT(log, ::testing::HasSubstr("[enterprise] phase=scheduled_artifact_refresh status=failed error=service down"));
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].status, "not_connected");
}

TEST(ArtifactRefreshTask, CancellationBeforeTheFirstPeriodSyncsNothing) {
  async::Runtime runtime;
  async::CancellationToken token;
  std::atomic<int> syncs = 0;
  ArtifactRefresh refresh{
      .sync = [&]() -> std::expected<EnterpriseSyncResult, std::string> {
        ++syncs;
        return EnterpriseSyncResult{};
      },
      .announce = [](const EnterpriseSyncResult&) {},
      .period = 24h,
  };
  // With a period of 24h the test can only finish if the cancellation itself wakes the waiting
  // task.
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto ended = runtime.block_on(artifact_refresh_task(refresh, runtime, token));
  stopper.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(syncs, 0);
}

}  // namespace
}  // namespace morvane::enterprise
