/*
 * Runs the background task that works off queued file jobs, once as a loop that goes on until its
 * token is cancelled and once through single passes of drain_file_jobs. Jobs are queued in a
 * database transaction first, and the task then finds them through the store, which joins that
 * database to a root folder.
 */
#include "workspace/file_job_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/file_access_db_fixture.hpp"
#include "utils/async/runtime.hpp"
#include "utils/time.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

class FileJobTaskTest : public file_access::testing::FileAccessDbTest {};

TEST_F(FileJobTaskTest, PassesRemoveDueFoldersUntilCancelled) {
  auto store = open_file_job_store(db(), folder_ / "data");
  ASSERT_TRUE(store.has_value()) << store.error();
  fs::create_directories(store->root / "workspace" / "c1" / "deep");
  const std::int64_t now = unix_seconds_now();
  // This queues three trees for the conversation, of which only workspace/c1 exists on disk.
  auto queued = write([now](db::Transaction& tx) { return enqueue_conversation_file_cleanup(tx, "c1", now); });
  ASSERT_TRUE(queued.has_value()) << queued.error();

  async::Runtime runtime;
  async::CancellationToken token;
  // The task does not end by itself, so a second thread watches for its effect and then cancels.
  // The wait is bounded at 100 rounds of 50 ms, about five seconds, after which a failed deletion
  // shows up in the checks below instead of hanging the test.
  std::thread stopper([&] {
    for (int i = 0; i < 100 && fs::exists(store->root / "workspace" / "c1"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    token.cancel();
  });
  auto ended = runtime.block_on(run_file_job_task(*store, runtime, token));
  // The join must come before the first ASSERT, which may leave the function: destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value()) << ended->error();
  EXPECT_FALSE(fs::exists(store->root / "workspace" / "c1"));
  EXPECT_TRUE(fs::exists(store->root / "workspace"));

  // Nothing is due any more: a pass stops at once.
  auto pass = drain_file_jobs(*store, now);
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(*pass, 0u);
}

TEST_F(FileJobTaskTest, PassHandlesAtMostSixteenJobs) {
  auto store = open_file_job_store(db(), folder_ / "data");
  ASSERT_TRUE(store.has_value());
  // All 20 jobs are due from 5 on, and their targets do not exist, so each completes at once and
  // none returns to the queue. The passes at 10 therefore handle 16 and then the remaining 4.
  auto queued = write([](db::Transaction& tx) -> std::expected<void, std::string> {
    for (int i = 0; i < 20; ++i) {
      if (auto id = enqueue_file_job(tx, FileJobOperation::delete_tree, "gone/" + std::to_string(i), 5); !id) {
        return std::unexpected(id.error());
      }
    }
    return {};
  });
  ASSERT_TRUE(queued.has_value()) << queued.error();
  EXPECT_EQ(drain_file_jobs(*store, 10).value_or(0), 16u);
  EXPECT_EQ(drain_file_jobs(*store, 10).value_or(0), 4u);
}

}  // namespace
}  // namespace morvane::workspace
