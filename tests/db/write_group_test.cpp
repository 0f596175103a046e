/*
 * Piles writes up behind a transaction that keeps the writer busy, then checks how many commits
 * the pile takes, which rows survive and which synchronous level the writes ran at. A holder
 * thread puts a counting commit hook on the writer's connection and sleeps in a loop until the
 * test sets an atomic flag. Meanwhile the test starts the other writes one by one and waits for
 * the queue to grow after each, which fixes their order. Results are read after the threads are
 * joined, and a closing write takes the hook off.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.hpp"

namespace morvane::db::testing {
namespace {

using ::testing::HasSubstr;
using VoidResult = std::expected<void, std::string>;
using LevelResult = std::expected<std::int64_t, std::string>;

class WriteGroupTest : public KernelTest {
 protected:
  // Blocks until the writer's queue holds `count` writes.
  void wait_for_queued(std::uint64_t count) {
    // Ten seconds bound the polling, so a write that never reaches the queue fails the test
    // instead of hanging it. ASSERT_LT returns from this helper alone: the calling test still goes
    // on to release the holder and join its threads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kernel_->stats().queued_writes < count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writes never queued";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Answers -1 when the read fails, which matches neither 0 nor 1, so the caller's own comparison
  // fails as well.
  std::int64_t rows_named(const std::string& name) {
    auto count = db_read(handle(), "test.items.named", "test", [&](Transaction& tx) -> LevelResult {
      auto statement = tx.bound("SELECT count(*) FROM items WHERE name=?1", name);
      if (!statement) return std::unexpected(statement.error());
      if (auto row = statement->step_row(); !row) return std::unexpected(row.error().message);
      return statement->column_int64(0);
    });
    EXPECT_TRUE(count.has_value()) << count.error();
    return count.value_or(-1);
  }
};

std::atomic<int> g_commits{0};
int count_commit(void*) {
  g_commits.fetch_add(1);
  // SQLite turns a commit into a rollback when its hook returns nonzero, so the hook has to answer
  // 0 to stay a mere observer.
  return 0;
}

LevelResult insert_and_level(Transaction& tx, const std::string& name) {
  if (auto inserted = insert_item(tx, name); !inserted) return std::unexpected(inserted.error());
  auto level = tx.query_int64("PRAGMA synchronous");
  if (!level) return std::unexpected(level.error().message);
  return *level;
}

// Four writes queue behind one that holds the writer: a deferred insert, one
// that fails in its own way after inserting, another deferred insert and a
// synced one. They commit together; the failing one is undone alone and
// answered with its own error, unless it ended the shared transaction, which
// takes the writes before it along and leaves the later ones to run alone.
TEST_F(WriteGroupTest, AFailingWriteInAGroupIsUndoneAloneAndTheSyncedOneIsOnDiskWhenAnswered) {
  struct Case {
    std::string name;
    std::function<VoidResult(Transaction&)> fail;
    std::string error_part;
    bool before_kept;
    int commits;  // the holder's, then the group's
  };
  // The first three cases expect 2 commits, the holder's and one for the whole group. When the
  // transaction is ended early the total is 3: the holder, then `after` and `synced` on their own,
  // since a rollback does not call the commit hook. The constraint case reuses the name the first
  // queued write has just inserted, `constraint-before`, so it depends on that write having run
  // earlier in the group.
  const std::vector<Case> cases = {
      {"refused", [](Transaction&) -> VoidResult { return std::unexpected("refused"); }, "refused", true, 2},
      {"throws", [](Transaction&) -> VoidResult { throw std::runtime_error("boom"); }, "panicked: boom", true, 2},
      {"constraint", [](Transaction& tx) { return insert_item(tx, "constraint-before"); }, "UNIQUE constraint failed",
       true, 2},
      {"ends",
       [](Transaction& tx) -> VoidResult {
         // The closure goes on to report success, so the error checked later must come from the
         // code that runs it noticing that the shared transaction is gone.
         if (auto ended = tx.execute("ROLLBACK"); !ended) return std::unexpected(ended.error().message);
         return {};
       },
       "undone with the transaction it shared", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    std::thread holder([&] {
      auto held = db_write_deferred(handle(), "test.hold", "x", [&](Transaction& tx) -> VoidResult {
        // Reset inside the holder's transaction, before its commit, so the holder's commit counts
        // as the first and nothing from the previous case is left in the total.
        g_commits = 0;
        sqlite3_commit_hook(tx.connection().native(), count_commit, nullptr);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
      });
      EXPECT_TRUE(held.has_value()) << held.error();
    });
    while (kernel_->stats().active_write == false) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::expected<std::int64_t, std::string> before, after, synced;
    VoidResult failed;
    bool synced_row_on_disk = false;
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      before = db_write_deferred(handle(), "test.before", "x",
                                 [&](Transaction& tx) { return insert_and_level(tx, c.name + "-before"); });
    });
    // Without this wait the threads could queue in any order, and the failing write might run
    // before the one whose fate it is meant to show.
    wait_for_queued(1);
    writers.emplace_back([&] {
      failed = db_write_deferred(handle(), "test.fail", "x", [&](Transaction& tx) -> VoidResult {
        if (auto inserted = insert_item(tx, c.name + "-failed"); !inserted) return inserted;
        return c.fail(tx);
      });
    });
    wait_for_queued(2);
    writers.emplace_back([&] {
      after = db_write_deferred(handle(), "test.after", "x",
                                [&](Transaction& tx) { return insert_and_level(tx, c.name + "-after"); });
    });
    wait_for_queued(3);
    writers.emplace_back([&] {
      synced = db_write(handle(), "test.synced", "x",
                        [&](Transaction& tx) { return insert_and_level(tx, c.name + "-synced"); });
      // Answered: another connection finds the row.
      auto other = Connection::open(db_path_);
      ASSERT_TRUE(other.has_value());
      auto found = other->query_int64("SELECT count(*) FROM items WHERE name='" + c.name + "-synced'");
      synced_row_on_disk = found && *found == 1;
    });
    wait_for_queued(4);
    release = true;
    // The threads are joined before the test body reaches its own ASSERTs, because leaving it with
    // a joinable std::thread would terminate the process.
    holder.join();
    for (auto& writer : writers) writer.join();

    EXPECT_EQ(g_commits.load(), c.commits);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), HasSubstr(c.error_part));
    EXPECT_EQ(rows_named(c.name + "-failed"), 0);
    EXPECT_EQ(before.has_value(), c.before_kept);
    if (!c.before_kept) EXPECT_THAT(before.error(), HasSubstr("undone with the transaction it shared"));
    EXPECT_EQ(rows_named(c.name + "-before"), c.before_kept ? 1 : 0);
    ASSERT_TRUE(after.has_value()) << after.error();
    ASSERT_TRUE(synced.has_value()) << synced.error();
    EXPECT_EQ(rows_named(c.name + "-after"), 1);
    EXPECT_TRUE(synced_row_on_disk);
    // The synced write waits for the disk, and so does the group it is in.
    EXPECT_EQ(*synced, 2);
    if (c.before_kept) EXPECT_EQ(*before, 2);
  }
  auto unhooked = db_write(handle(), "test.unhook", "x", [](Transaction& tx) -> VoidResult {
    sqlite3_commit_hook(tx.connection().native(), nullptr, nullptr);
    return {};
  });
  EXPECT_TRUE(unhooked.has_value());
}

// Deferred writes alone commit together at the lowered level, and the
// writer's full level is back for the next write.
TEST_F(WriteGroupTest, DeferredWritesQueuedTogetherCommitOnceWithoutAFlush) {
  std::atomic<bool> release{false};
  // The holder is a synced write this time, so the writer has to come down from the full level for
  // the deferred group behind it.
  std::thread holder([&] {
    (void)db_write(handle(), "test.hold", "x", [&](Transaction& tx) -> VoidResult {
      g_commits = 0;
      sqlite3_commit_hook(tx.connection().native(), count_commit, nullptr);
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
  });
  while (kernel_->stats().active_write == false) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<LevelResult> levels(3);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    writers.emplace_back([&, i] {
      levels[i] = db_write_deferred(handle(), "test.deferred", "x",
                                    [i](Transaction& tx) { return insert_and_level(tx, "d" + std::to_string(i)); });
    });
    wait_for_queued(i + 1);
  }
  release = true;
  holder.join();
  for (auto& writer : writers) writer.join();
  // One commit is the holder's, the other covers the three deferred writes.
  EXPECT_EQ(g_commits.load(), 2);
  for (const auto& level : levels) {
    ASSERT_TRUE(level.has_value()) << level.error();
    EXPECT_EQ(*level, 1);
  }
  auto next = db_write(handle(), "test.synced", "x", [](Transaction& tx) -> LevelResult {
    sqlite3_commit_hook(tx.connection().native(), nullptr, nullptr);
    auto level = tx.query_int64("PRAGMA synchronous");
    if (!level) return std::unexpected(level.error().message);
    return *level;
  });
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, 2);
  EXPECT_EQ(count_items(), 3);
}

}  // namespace
}  // namespace morvane::db::testing
