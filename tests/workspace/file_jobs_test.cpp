/*
 * Exercises the queue of file deletions kept in the file_jobs table, from the path rules at its
 * entrance to the removal on disk. A job is enqueued as pending, claimed by a worker under a
 * lease, carried out below the store's root, and then completed or put back with a later
 * available_at. Time is passed in as plain numbers, so the tests decide what is due and when a
 * lease lapses without waiting. Results are read both from the table and from the file system,
 * since a refused job has to leave both in a definite state.
 */
#include "workspace/file_jobs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "file_access/file_access_db_fixture.hpp"
#include "workspace/file_job_task.hpp"

namespace morvane::workspace {
namespace {

namespace fs = std::filesystem;

class FileJobsTest : public file_access::testing::FileAccessDbTest {
 protected:
  void SetUp() override {
    FileAccessDbTest::SetUp();
    auto store = open_file_job_store(db(), folder_ / "data");
    ASSERT_TRUE(store.has_value()) << store.error();
    store_ = *store;
  }

  // Each job gets a transaction of its own, so it is committed before a worker looks for it. On
  // failure the test is marked failed and an empty id is returned.
  std::string enqueue(FileJobOperation operation, const std::string& path, std::int64_t now) {
    auto id = write([&](db::Transaction& tx) { return enqueue_file_job(tx, operation, path, now); });
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  struct Row {
    std::string state;
    std::int64_t attempts = 0;
    std::int64_t available_at = 0;
    std::optional<std::string> last_error;
  };

  // Reads the stored row directly instead of trusting the outcome a worker reports. After a failed
  // read the empty Row has a state that matches none of the expected ones.
  Row row(const std::string& id) {
    auto read = db::db_read(db(), "test.read", "test", [id](db::Transaction& tx) -> std::expected<Row, std::string> {
      auto statement = tx.prepare("SELECT state, attempts, available_at, last_error FROM file_jobs WHERE id = ?1");
      if (!statement) return std::unexpected(statement.error().message);
      (void)statement->bind(1, id);
      if (auto step = statement->step_row(); !step) return std::unexpected(step.error().message);
      return Row{statement->column_text(0), statement->column_int64(1), statement->column_int64(2),
                 statement->column_optional_text(3)};
    });
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(Row{});
  }

  void make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }

  FileJobStore store_;
};

TEST_F(FileJobsTest, NormalizesOrRefusesPaths) {
  EXPECT_EQ(normalize_file_job_path("  threads/c-1//  ").value_or("?"), "threads/c-1");
  EXPECT_EQ(normalize_file_job_path("a/b.txt").value_or("?"), "a/b.txt");
  // Outer spaces and trailing slashes are forgiven, but nothing inside the path is repaired: a
  // doubled slash or a "." segment is refused, not collapsed. A segment that merely starts with
  // two dots, as in "a/..b", is refused as well.
  for (const char* refused : {"", "   ", "/", "/a", "a//b", "a/./b", ".", "a/..b", "a:b", "a\\b", "../a"}) {
    auto result = normalize_file_job_path(refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error(), kFileJobPathRefused) << refused;
  }
}

// One of the three trees lies directly under the root and bears the conversation's id. An id of
// "workspace" would thus name the folder that holds the files of other conversations, so reserved
// and irregular ids queue nothing. That is reported as success, not as an error.
TEST_F(FileJobsTest, ConversationCleanupQueuesThreeTreesInOrderOnlyForPlainIds) {
  auto queued = write([](db::Transaction& tx) { return enqueue_conversation_file_cleanup(tx, "conv-1", 50); });
  ASSERT_TRUE(queued.has_value()) << queued.error();
  for (const char* id : {"workspace", "skills", "a/b", "..", ".hidden", ""}) {
    auto skipped = write([id](db::Transaction& tx) { return enqueue_conversation_file_cleanup(tx, id, 50); });
    ASSERT_TRUE(skipped.has_value()) << skipped.error();
  }
  // Reading the whole table in rowid order checks two things: the order of the three trees, and
  // that the skipped ids left no rows.
  auto paths = db::db_read(db(), "test.read", "test", [](db::Transaction& tx) -> std::expected<std::vector<std::string>, std::string> {
    auto statement = tx.prepare("SELECT operation || ' ' || relative_path || ' ' || state || ' ' || attempts || ' ' || "
                                "available_at FROM file_jobs ORDER BY rowid");
    std::vector<std::string> out;
    while (*statement->step()) out.push_back(statement->column_text(0));
    return out;
  });
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, (std::vector<std::string>{"delete_tree conv-1 pending 0 50", "delete_tree threads/conv-1 pending 0 50",
                                              "delete_tree workspace/conv-1 pending 0 50"}));
}

TEST_F(FileJobsTest, DeleteTreeRemovesLinksBelowTheTargetAndNeverWhatTheyReach) {
  const fs::path outside = folder_ / "outside";
  make_file(outside / "keep" / "precious.txt");
  const fs::path target = store_.root / "workspace" / "c-1";
  make_file(target / "docs" / "a.txt");
  // One link leads to a folder and the other to a file. Following either while deleting would
  // destroy data outside the root, so the links themselves are removed as entries.
  fs::create_directory_symlink(outside, target / "docs" / "escape");
  fs::create_symlink(outside / "keep" / "precious.txt", target / "file-link");

  const std::string id = enqueue(FileJobOperation::delete_tree, "workspace/c-1", 100);
  // The job is available from 100 and is run at 100, so a job is due in the very second it names.
  auto outcome = run_next_file_job(store_, "desktop", 100, 30);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->kind, FileJobOutcome::Kind::completed);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(store_.root / "workspace"));
  EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));
  EXPECT_EQ(row(id).state, "completed");
}

// Links below a target may be deleted, but here the link is the target itself or lies on the way
// to it. The first case ends on a link, and the second passes through one to reach "inner".
// Neither is deleted, and each gets its own message.
TEST_F(FileJobsTest, TargetOrPathLeadingOutOfTheRootIsKeptAndRescheduled) {
  const fs::path outside = folder_ / "outside";
  make_file(outside / "inner" / "precious.txt");
  fs::create_directories(store_.root / "threads");
  fs::create_directory_symlink(outside, store_.root / "threads" / "c-2");
  fs::create_directory_symlink(outside, store_.root / "c-3");

  struct Case {
    std::string path;
    const char* failure;
  };
  for (const Case& c : {Case{"threads/c-2", kFileJobTargetEscapes}, Case{"c-3/inner", kFileJobPathEscapes}}) {
    const std::string id = enqueue(FileJobOperation::delete_tree, c.path, 100);
    auto outcome = run_next_file_job(store_, "desktop", 100, 30);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text;
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->kind, FileJobOutcome::Kind::retry_scheduled) << c.path;
    // The first failure delays the job by one second, from 100 to 101. This also keeps the cases
    // apart: the second round runs at 100 again, when the first job is not yet due.
    EXPECT_EQ((*outcome)->available_at, 101);
    const Row stored = row(id);
    EXPECT_EQ(stored.state, "pending");
    EXPECT_EQ(stored.last_error.value_or(""), c.failure);
  }
  EXPECT_TRUE(fs::exists(outside / "inner" / "precious.txt"));
  // is_symlink looks at the link and not at its destination, so this proves that the link was
  // kept.
  EXPECT_TRUE(fs::is_symlink(store_.root / "threads" / "c-2"));
}

// A target that is already gone counts as done, which lets a job be repeated after an interrupted
// run. A file job that meets a folder fails instead of falling back to deleting the tree.
TEST_F(FileJobsTest, MissingTargetCompletesAndDeleteFileRefusesFolders) {
  const std::string gone = enqueue(FileJobOperation::delete_tree, "nothing/here", 10);
  fs::create_directories(store_.root / "folder");
  const std::string folder = enqueue(FileJobOperation::delete_file, "folder", 11);
  make_file(store_.root / "one.txt");
  const std::string file = enqueue(FileJobOperation::delete_file, "one.txt", 12);

  auto drained = drain_file_jobs(store_, 20);
  ASSERT_TRUE(drained.has_value()) << drained.error().text;
  // The refused job counts as handled too. Its retry falls due at 21, after the time of this pass,
  // so the pass does not pick it up again.
  EXPECT_EQ(*drained, 3u);
  EXPECT_EQ(row(gone).state, "completed");
  EXPECT_EQ(row(file).state, "completed");
  EXPECT_FALSE(fs::exists(store_.root / "one.txt"));
  const Row refused = row(folder);
  EXPECT_EQ(refused.state, "pending");
  EXPECT_EQ(refused.last_error.value_or(""), "File job '" + folder + "' expected a file at 'folder'.");
  EXPECT_TRUE(fs::exists(store_.root / "folder"));
}

TEST_F(FileJobsTest, RetryDelaysGrowToTheCapAndSaturate) {
  // The delay is 2 to the power of attempts minus one, held at 256 seconds from the ninth attempt
  // on. With a base of 1000, the fourth attempt gives 1008 and the tenth 1256.
  const std::vector<std::int64_t> expected{1, 2, 4, 8, 16, 32, 64, 128, 256, 256};
  for (std::uint32_t attempts = 1; attempts <= expected.size(); ++attempts) {
    EXPECT_EQ(file_job_retry_at(1000, attempts), 1000 + expected[attempts - 1]) << attempts;
  }
  constexpr auto top = std::numeric_limits<std::int64_t>::max();
  // Adding 256 to a time one below the maximum would overflow, so the sum stops at the largest
  // value.
  EXPECT_EQ(file_job_retry_at(top - 1, 9), top);
}

TEST_F(FileJobsTest, ClaimsDueJobsInOrderAndReturnsLapsedLeases) {
  // The later job is inserted first, so the claims below show that available_at decides the order
  // and not the insertion.
  const std::string later = enqueue(FileJobOperation::delete_tree, "b", 5);
  const std::string first = enqueue(FileJobOperation::delete_tree, "a", 4);
  enqueue(FileJobOperation::delete_tree, "future", 500);

  // A failed transaction is reported here and then looks like an empty claim to the caller.
  auto claim = [&](std::int64_t now) {
    auto claimed = write([now](db::Transaction& tx) { return claim_file_job(tx, "w", now, 30); });
    EXPECT_TRUE(claimed.has_value()) << claimed.error();
    return claimed.value_or(std::nullopt);
  };
  auto one = claim(10);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->id, first);
  EXPECT_EQ(one->attempts, 1u);
  EXPECT_EQ(one->lease_expires_at, 40);
  auto two = claim(10);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->id, later);
  // Two jobs are under lease until 40 and the third is not due before 500, so nothing is left to
  // claim at 10.
  EXPECT_FALSE(claim(10).has_value());
  // A lease ending exactly now is returned; its attempts stay counted.
  auto again = claim(40);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, first);
  EXPECT_EQ(again->attempts, 2u);

  // The job is under lease to "w" at this point. Tying the change to the holder's name keeps
  // another worker from closing a job it does not hold.
  auto stale = write([&](db::Transaction& tx) { return transition_file_job(tx, first, "other", "completed", std::nullopt, 41); });
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "File job '" + first + "' is not claimed by worker 'other'.");
}

TEST_F(FileJobsTest, WorkerStepRefusesBadArgumentsBeforeStorage) {
  // A name made of spaces counts as empty. The queue holds no jobs here, so both errors stem from
  // the arguments alone.
  auto empty = run_next_file_job(store_, "  ", 1, 30);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text, kFileJobWorkerEmpty);
  auto lease = run_next_file_job(store_, "w", 1, 0);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().text, kFileJobLeaseNotPositive);
}

}  // namespace
}  // namespace morvane::workspace
