/*
 * Opens real files in temporary folders and checks what starting and stopping the storage kernel
 * does: file modes and the tag, single ownership through a lock file, the number of connections,
 * the files it refuses, and the work a shutdown finishes and logs. Tests reach the kernel through
 * a handle with db_read and db_write, and look at the result from outside through a plain
 * connection, the file system or the counters. A path is expected to open again only after the
 * earlier kernel was shut down or dropped, or its start failed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "db/checkpoint_policy.hpp"
#include "db/open_database.hpp"
#include "kernel_fixture.hpp"

namespace morvane::db::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using VoidResult = std::expected<void, std::string>;

// Descriptors of this process open on the file.
int descriptors_on(const std::filesystem::path& file) {
  // Each link is compared with the whole path, so the "-wal" and ".lock" files beside the database
  // are not counted. The links hold resolved paths, so the path given here must not run through a
  // symbolic link.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between the listing and this call. With the error code the call then
    // gives an empty path, which matches nothing, where the other overload would throw.
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == file) ++count;
  }
  return count;
}

// Gives 0 when the file cannot be examined, so a missing file fails a comparison with 0600 just as
// a wrong mode does.
unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  // Drops the file type and keeps the nine permission bits: a regular file with st_mode 0100600
  // gives 0600.
  return info.st_mode & 0777;
}

// A table `t(v)`, written through the kernel.
VoidResult create_table(DbHandle& handle) {
  return db_write(handle, "test.create", "x", [](Transaction& tx) -> VoidResult {
    if (auto made = tx.execute("CREATE TABLE t(v)"); !made) return std::unexpected(made.error().message);
    return {};
  });
}

TEST(OpenKernelTest, NewFileIsMarkedPrivateAndInWal) {
  TempFolder folder;
  const auto path = folder.path() / "fresh.sqlite";
  auto kernel = open_kernel(path);
  ASSERT_TRUE(kernel.has_value()) << to_text(kernel.error());
  DbHandle handle(*kernel);
  // The write comes before the modes are read, because the WAL file has to exist by then.
  auto written = create_table(handle);
  ASSERT_TRUE(written.has_value()) << written.error();

  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(path.string() + ".lock"), 0600u);
  EXPECT_EQ(file_mode(path.string() + "-wal"), 0600u);
  ASSERT_TRUE(shutdown_storage(handle).has_value());
  kernel->reset();

  // The tag is found on the next start and the file opens again.
  auto connection = Connection::open(path);
  ASSERT_TRUE(connection.has_value());
  // SQLite reports 0 for a file that was never tagged, so the fallback makes a failed query and a
  // missing tag fail alike. The tag and the WAL mode are both stored in the file, which is why a
  // plain connection sees them.
  EXPECT_EQ(connection->query_int64("PRAGMA application_id").value_or(0), 0x4D52564E);
  EXPECT_EQ(connection->query_text("PRAGMA journal_mode").value_or(""), "wal");
}

std::expected<std::int64_t, std::string> count_schema_rows(DbHandle& handle) {
  return db_read(handle, "test.read", "x", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    // On a file without tables the count is 0, but the query still needs a connection that has the
    // file open.
    auto count = tx.query_int64("SELECT COUNT(*) FROM sqlite_master");
    if (!count) return std::unexpected(count.error().message);
    return *count;
  });
}

// The start opens the writer's connection and, meanwhile, one reader's; the
// reads that follow one another use that one, not all eight. The first read
// can be queued to a reader thread that answers before it gives the
// connection back: the caller's next read then opens its own, once.
TEST(OpenKernelTest, OneReaderConnectionOpensAtStartAndServesTheReadsThatFollow) {
  TempFolder folder;
  const auto path = folder.path() / "readers.sqlite";
  auto kernel = open_kernel(path);
  ASSERT_TRUE(kernel.has_value()) << to_text(kernel.error());
  DbHandle handle(*kernel);
  // At most two, not exactly two: the reader's connection may still be opening when the start
  // returns.
  EXPECT_LE(descriptors_on(path), 2);
  for (int i = 0; i < 5; ++i) {
    auto read = count_schema_rows(handle);
    ASSERT_TRUE(read.has_value()) << read.error();
  }
  const int after_five = descriptors_on(path);
  // Two is the writer and one reader. Three allows for the one extra connection described above.
  EXPECT_GE(after_five, 2);
  EXPECT_LE(after_five, 3);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(count_schema_rows(handle).has_value());
  // Twenty more reads must leave the number exactly as it was; a connection opened or leaked per
  // read would show here.
  EXPECT_EQ(descriptors_on(path), after_five);
  ASSERT_TRUE(shutdown_storage(handle).has_value());
}

// Reads that come while the first reader connection still opens wait for it
// or open their own; none is lost or stuck.
TEST(OpenKernelTest, ReadsAtOnceRightAfterTheStartAllComplete) {
  TempFolder folder;
  const auto path = folder.path() / "burst.sqlite";
  auto kernel = open_kernel(path);
  ASSERT_TRUE(kernel.has_value()) << to_text(kernel.error());
  DbHandle handle(*kernel);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  // Twelve callers are more than the eight readers, so some reads have to wait for a connection
  // that another caller uses.
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Test assertions are kept out of the caller threads; they only count failures, and the
        // total is checked after all have joined.
        if (!count_schema_rows(handle)) ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  // Nine is the writer and all eight readers, the ceiling however many callers there are.
  EXPECT_LE(descriptors_on(path), 9);
  ASSERT_TRUE(shutdown_storage(handle).has_value());
}

TEST(OpenKernelTest, SecondOpenIsRefusedUntilTheFirstKernelIsGone) {
  TempFolder folder;
  const auto path = folder.path() / "owned.sqlite";
  auto first = open_kernel(path);
  ASSERT_TRUE(first.has_value()) << to_text(first.error());

  // Both opens happen in this one process, so the lock has to conflict between two opens and not
  // merely between two processes.
  auto second = open_kernel(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, DbErrorKind::Busy);
  EXPECT_EQ(to_text(second.error()),
            "Database operation 'database.lock' failed: another Morvane process owns database '" + path.string() +
                "': lock acquisition failed because the operation would block (kind=Busy, retryable=true, "
                "correlation_id=startup)");

  DbHandle handle(*first);
  ASSERT_TRUE(shutdown_storage(handle).has_value());
  first->reset();

  // The lock file stays on disk and locks nothing by itself.
  EXPECT_TRUE(std::filesystem::exists(path.string() + ".lock"));
  auto third = open_kernel(path);
  ASSERT_TRUE(third.has_value()) << to_text(third.error());
}

TEST(OpenDatabaseTest, TwoFirstStartsAtOnceLeaveOneOwnerAndTheOtherRefusedByTheLock) {
  // Which thread wins varies, so the race is run twenty times. Each trial has a new folder, and
  // the "data" folder below it does not exist yet, so making it is part of the race too.
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    TempFolder folder;
    const auto path = folder.path() / "data" / "race.sqlite";
    std::atomic<int> ready{0};
    // Both slots start as errors, so a start that never ran cannot pass for a winner. Each thread
    // writes its own slot, and they are read only after the joins.
    std::expected<DbHandle, std::string> results[2] = {std::unexpected("not run"), std::unexpected("not run")};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&, i] {
        // Neither thread goes on before both have arrived, which brings the two opens as close
        // together as possible.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        results[i] = open_database(path);
      });
    }
    for (auto& start : starts) start.join();
    const int winners = results[0].has_value() + results[1].has_value();
    ASSERT_EQ(winners, 1) << (results[0] ? results[1].error() : results[0].error());
    // There is exactly one winner at this point, so the other slot is sure to hold an error.
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error(), "Database operation 'database.lock' failed: another Morvane process owns database '" +
                                 path.string() +
                                 "': lock acquisition failed because the operation would block (kind=Busy, "
                                 "retryable=true, correlation_id=startup)");
    // The winner is shut down before its folder is removed at the end of the trial.
    for (auto& result : results) {
      if (result) ASSERT_TRUE(shutdown_storage(*result).has_value());
    }
  }
}

TEST(OpenKernelTest, ForeignApplicationIdIsCorrupt) {
  TempFolder folder;
  const auto path = folder.path() / "foreign.sqlite";
  {
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection.has_value());
    // 1234 is 0x4d2, the form in which the error text below shows it.
    ASSERT_TRUE(connection->execute("PRAGMA application_id = 1234; CREATE TABLE t(v)").has_value());
  }
  auto kernel = open_kernel(path);
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(to_text(kernel.error()),
            "Database operation 'database.bootstrap' failed: database application_id 0x4d2 does not identify an "
            "Morvane database (kind=Corrupt, retryable=false, correlation_id=startup)");

  // The failed start let go of the lock.
  {
    auto connection = Connection::open(path);
    // An id of 0 counts as untagged, and such a file is accepted even though it already holds a
    // table. That this open succeeds also shows that the failed start released the lock.
    ASSERT_TRUE(connection->execute("PRAGMA application_id = 0").has_value());
  }
  EXPECT_TRUE(open_kernel(path).has_value());
}

TEST(OpenKernelTest, NotADatabaseFailsAtBootstrap) {
  TempFolder folder;
  const auto path = folder.path() / "garbage.sqlite";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // A full page of 'x' has no SQLite header, so SQLite answers with code 26, SQLITE_NOTADB. The
    // kernel reports that as Corrupt, at the bootstrap step.
    std::string junk(4096, 'x');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
  }
  auto kernel = open_kernel(path);
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().kind, DbErrorKind::Corrupt);
  EXPECT_EQ(kernel.error().op_key, "database.bootstrap");
  EXPECT_THAT(to_text(kernel.error()), HasSubstr("sqlite_primary=26, sqlite_extended=26"));
}

// The start parses the schema once, on the first reader's connection: a
// schema SQLite cannot read still fails the start, which lets go of the lock.
TEST(OpenKernelTest, UnreadableSchemaFailsTheStart) {
  TempFolder folder;
  const auto path = folder.path() / "broken-schema.sqlite";
  {
    // A normal start first makes a valid, tagged file with the table t. The block ends the kernel
    // before the file is changed from outside.
    auto kernel = open_kernel(path);
    ASSERT_TRUE(kernel.has_value()) << to_text(kernel.error());
    DbHandle handle(*kernel);
    auto written = create_table(handle);
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(shutdown_storage(handle).has_value());
  }
  // With writable_schema on, a plain UPDATE can change the stored CREATE text, and SQLite also
  // puts up with broken entries when it loads the schema, so the same helper can break the file
  // and repair it. The text goes between quotes as it is and must hold no single quote. The
  // connection closes on return, so it does not count among the descriptors checked later.
  auto set_table_sql = [&](std::string_view sql) {
    auto connection = Connection::open(path);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->execute(fmt::format("PRAGMA writable_schema = ON; "
                                                "UPDATE sqlite_master SET sql = '{}' WHERE name = 't'",
                                                sql))
                    .has_value());
  };
  // The open parenthesis goes unnoticed here: the text is only stored, and is parsed when a later
  // connection loads the schema.
  set_table_sql("CREATE TABLE t(");
  auto kernel = open_kernel(path);
  ASSERT_FALSE(kernel.has_value());
  EXPECT_EQ(kernel.error().kind, DbErrorKind::Corrupt);
  EXPECT_EQ(kernel.error().op_key, "database.bootstrap");
  EXPECT_THAT(to_text(kernel.error()), HasSubstr("malformed database schema"));
  // The failed start must have closed the writer's connection as well as the reader's.
  EXPECT_EQ(descriptors_on(path), 0);

  // Only the stored text is put back. The start that follows shows that nothing else was damaged
  // and that the lock is free.
  set_table_sql("CREATE TABLE t(v)");
  auto repaired = open_kernel(path);
  ASSERT_TRUE(repaired.has_value()) << to_text(repaired.error());
  DbHandle handle(*repaired);
  EXPECT_TRUE(shutdown_storage(handle).has_value());
}

class KernelShutdownTest : public KernelTest {};

TEST_F(KernelShutdownTest, ShutdownLogsTheCountersAndLeavesAnEmptyWal) {
  for (int i = 0; i < 3; ++i) {
    auto written = db_write(handle(), "test.items.insert", "x",
                            [i](Transaction& tx) { return insert_item(tx, "row-" + std::to_string(i)); });
    ASSERT_TRUE(written.has_value());
  }
  EXPECT_EQ(count_items(), 3);
  // The WAL must hold something before the shutdown, or finding it empty afterwards would prove
  // nothing.
  EXPECT_GT(wal_file_bytes(db_path_), 0u);

  ::testing::internal::CaptureStderr();
  auto stopped = shutdown_storage(handle());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped.has_value()) << stopped.error();

  // Three inserts and one count give writes=3 and reads=1. The checkpoint fields are still 0
  // because the line is written before the final checkpoint, and the WAL size is left open because
  // it depends on the pages written.
  EXPECT_THAT(log, StartsWith("[storage] phase=kernel_shutdown queued_reads=0 queued_writes=0 active_reads=0 "
                              "active_write=false reads=1 writes=3 rollbacks=0 checkpoints=0 checkpoint_busy=0 "
                              "checkpoint_total_us=0 checkpoint_max_us=0 wal_bytes="));
  EXPECT_THAT(log, HasSubstr(" oldest_active_read_us=0 max_queue_wait_us="));
  EXPECT_THAT(log, HasSubstr(" max_lease_us="));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // The writer's final TRUNCATE checkpoint ran after the line was written.
  auto stats = kernel_stats(*kernel_);
  EXPECT_EQ(stats.checkpoints, 1u);
  EXPECT_EQ(stats.wal_bytes, 0u);
  EXPECT_EQ(wal_file_bytes(db_path_), 0u);

  ::testing::internal::CaptureStderr();
  // A second shutdown succeeds as well, and it logs nothing.
  EXPECT_TRUE(shutdown_storage(handle()).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(KernelShutdownTest, WriterThatNeverWorkedSkipsTheFinalCheckpoint) {
  // The fixture's only work is a read, so the writer has nothing to move out of the WAL and no
  // checkpoint is counted.
  EXPECT_EQ(count_items(), 0);
  ASSERT_TRUE(shutdown_storage(handle()).has_value());
  EXPECT_EQ(kernel_stats(*kernel_).checkpoints, 0u);
}

TEST_F(KernelShutdownTest, QueuedJobsFinishBeforeTheWorkersStop) {
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  std::atomic<bool> release{false};
  // Hold the writer so that the jobs behind it are still queued when the
  // shutdown starts.
  std::thread holder([&] {
    auto held = db_write(handle(), "test.hold", "x", [&](Transaction& tx) -> VoidResult {
      // The wait ends after 5000 steps of 1 ms, so a test that fails before the release does not
      // hold the writer for good.
      for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return insert_item(tx, "held");
    });
    if (held) ++ok;
  });
  while (kernel_stats(*kernel_).active_write == false) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      auto written = db_write(handle(), "test.items.insert", "x",
                              [i](Transaction& tx) { return insert_item(tx, "queued-" + std::to_string(i)); });
      if (written) ++ok;
    });
  }
  // Waits until all four inserts are queued behind the held one. Without this the shutdown could
  // come before some of them and the final count would depend on timing.
  for (int i = 0; i < 5000 && kernel_stats(*kernel_).queued_writes < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(kernel_stats(*kernel_).queued_writes, 4u);

  // The shutdown blocks until the queue is empty, so it needs a thread of its own: this one has to
  // release the writer. The capture keeps the log line out of the test's output.
  std::thread stopper([&] {
    ::testing::internal::CaptureStderr();
    (void)shutdown_storage(handle());
    (void)::testing::internal::GetCapturedStderr();
  });
  // Gives the shutdown time to begin while the writer is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  stopper.join();
  holder.join();
  for (auto& t : writers) t.join();
  // Five is the held insert and the four queued ones; each caller got a successful reply.
  EXPECT_EQ(ok.load(), 5);

  auto reopened = Connection::open(db_path_);
  ASSERT_TRUE(reopened.has_value());
  // A separate connection counts the rows, so the replies are checked against what was really
  // committed.
  EXPECT_EQ(reopened->query_int64("SELECT count(*) FROM items").value_or(-1), 5);
}

TEST_F(KernelShutdownTest, WalOfThirtyTwoMebibytesIsCheckpointedAfterItsWrite) {
  // Two small writes grow the WAL but stay far below the limit, so no checkpoint may follow them.
  for (const char* name : {"small-1", "small-2"}) {
    auto small = db_write(handle(), "test.items.insert", "x", [name](Transaction& tx) { return insert_item(tx, name); });
    ASSERT_TRUE(small.has_value());
  }
  auto stats = kernel_stats(*kernel_);
  EXPECT_EQ(stats.checkpoints, 0u);
  EXPECT_GT(stats.wal_bytes, 0u);

  // The 33 blobs of 1048576 bytes make 34603008 bytes, just over 32 MiB, which is 33554432. They
  // go in as one transaction, so a single write carries the WAL past the limit.
  auto big = db_write(handle(), "test.big", "x", [](Transaction& tx) -> VoidResult {
    if (auto made = tx.execute("CREATE TABLE blobs(b BLOB); "
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 33) "
                               "INSERT INTO blobs SELECT randomblob(1048576) FROM n");
        !made) {
      return std::unexpected(made.error().message);
    }
    return {};
  });
  ASSERT_TRUE(big.has_value()) << big.error();
  // The checkpoint follows the write that called for it, before the next write.
  auto next = db_write(handle(), "test.items.insert", "x", [](Transaction& tx) { return insert_item(tx, "next"); });
  ASSERT_TRUE(next.has_value());
  // The checkpoint runs between the two writes, so with the second one answered its counters are
  // final and can be read without waiting.
  stats = kernel_stats(*kernel_);
  EXPECT_EQ(stats.checkpoints, 1u) << "wal_bytes=" << stats.wal_bytes << " file=" << wal_file_bytes(db_path_);
  EXPECT_EQ(stats.checkpoint_busy, 0u);
  EXPECT_GT(stats.checkpoint_total_us, 0u);
}

}  // namespace
}  // namespace morvane::db::testing

namespace morvane::db::testing {
namespace {

TEST(OpenKernelTest, KernelDroppedWithoutShutdownFinishesItsJobsAndLetsGo) {
  TempFolder folder;
  const auto path = folder.path() / "dropped.sqlite";
  {
    auto kernel = open_kernel(path);
    ASSERT_TRUE(kernel.has_value());
    DbHandle handle(*kernel);
    // The handle alone keeps the kernel alive from here, and the write below must still work. At
    // the end of the block the handle goes too, with no shutdown call.
    kernel->reset();
    auto made = db_write(handle, "test.create", "x", [](Transaction& tx) -> std::expected<void, std::string> {
      if (auto done = tx.execute("CREATE TABLE t(v); INSERT INTO t VALUES (1)"); !done) {
        return std::unexpected(done.error().message);
      }
      return {};
    });
    ASSERT_TRUE(made.has_value());
  }
  // This start succeeds only if the dropped kernel released its lock, and the one row read back
  // shows that its last write was committed.
  auto again = open_kernel(path);
  ASSERT_TRUE(again.has_value()) << to_text(again.error());
  DbHandle handle(*again);
  auto count = db_read(handle, "test.count", "x", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    auto n = tx.query_int64("SELECT count(*) FROM t");
    if (!n) return std::unexpected(n.error().message);
    return *n;
  });
  EXPECT_EQ(count.value_or(-1), 1);
}

}  // namespace
}  // namespace morvane::db::testing
