/*
 * Runs the blocking database calls against a real kernel over a temporary SQLite file and checks
 * their results, error texts, statistics and threads. A test hands db_read or db_write a closure
 * that takes a Transaction; the closure's result comes back to the caller, and a write that fails,
 * throws or cannot commit must leave no row behind. Tests about waiting hold connections with
 * closures that poll an atomic `release` flag, and use short sleeps to let the other side block.
 * Flags and results captured by reference are shared between threads, so they must outlive the
 * threads that use them. The last test needs no kernel: it checks that the calls end the process
 * on an io thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/checkpoint_policy.hpp"
#include "kernel_fixture.hpp"

namespace morvane::db::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using TextResult = std::expected<std::string, std::string>;
using VoidResult = std::expected<void, std::string>;

// Adds a way to shut the kernel down while a test still holds connections. gtest builds a new
// fixture for each test, so rows and counters do not carry over from one test to the next.
class DbFacadeTest : public KernelTest {
 protected:
  // Starts the shutdown on a thread of its own and gives it time to reach
  // whatever it has to wait for; `stopped` is set once it returned.
  std::thread shut_down_meanwhile(std::atomic<bool>& stopped) {
    // The thread uses `stopped` and the fixture's handle by reference, so the caller must join it
    // before either goes away. gtest allows one stderr capture at a time: a test cannot capture
    // stderr itself while this runs.
    std::thread stopper([this, &stopped] {
      ::testing::internal::CaptureStderr();
      (void)shutdown_storage(handle());
      (void)::testing::internal::GetCapturedStderr();
      // Set last, so reading true proves that shutdown_storage has returned.
      stopped = true;
    });
    // A shutdown that did not wait would very likely be over after 30 ms, so a `stopped` that is
    // still false is taken as waiting. This relies on timing, not on a signal from the shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return stopper;
  }
};

TEST_F(DbFacadeTest, WriteThenReadRoundTripsValues) {
  auto written = db_write(handle(), "test.items.insert", "item-1", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    if (auto inserted = insert_item(tx, "alpha"); !inserted) return std::unexpected(inserted.error());
    // The row id belongs to the connection and a later insert replaces it, so it is read inside
    // the closure that made the row.
    return tx.last_insert_rowid();
  });
  ASSERT_TRUE(written.has_value()) << written.error();

  auto name = db_read(handle(), "test.items.get", "item-1", [id = *written](Transaction& tx) -> TextResult {
    auto statement = tx.prepare("SELECT name FROM items WHERE id = ?1");
    if (!statement) return std::unexpected(statement.error().message);
    (void)statement->bind(1, id);
    if (auto row = statement->step_row(); !row) return std::unexpected(row.error().message);
    return statement->column_text(0);
  });
  ASSERT_TRUE(name.has_value()) << name.error();
  EXPECT_EQ(*name, "alpha");

  auto stats = kernel_stats(*kernel_);
  // The counters are exact here because the test made one call of each kind. A count_items()
  // before this line would add a read and break the check.
  EXPECT_EQ(stats.writes, 1u);
  EXPECT_EQ(stats.reads, 1u);
  EXPECT_EQ(stats.rollbacks, 0u);
  EXPECT_EQ(stats.queued_reads, 0u);
  EXPECT_EQ(stats.queued_writes, 0u);
}

TEST_F(DbFacadeTest, ClosureErrorTextPassesUnchangedAndRollsBack) {
  const std::string domain_error = "revision.conflict|The settings were changed elsewhere.";
  auto result = db_write(handle(), "settings.section.save", "settings", [&](Transaction& tx) -> VoidResult {
    // The row goes in before the error is returned, so the count of 0 below proves a rollback and
    // not just a skipped insert.
    if (auto inserted = insert_item(tx, "never-kept"); !inserted) return inserted;
    return std::unexpected(domain_error);
  });
  ASSERT_FALSE(result.has_value());
  // The closure's text is compared whole: it gets none of the "Database operation ... failed"
  // wrapping that the kernel's own errors carry.
  EXPECT_EQ(result.error(), domain_error);
  EXPECT_EQ(count_items(), 0);
  EXPECT_EQ(kernel_stats(*kernel_).rollbacks, 1u);

  // A failed read is never a rollback.
  auto read = db_read(handle(), "test.read.fail", "x", [](Transaction&) -> VoidResult { return std::unexpected("nope"); });
  EXPECT_EQ(read.error(), "nope");
  EXPECT_EQ(kernel_stats(*kernel_).rollbacks, 1u);
}

TEST_F(DbFacadeTest, ThrowingClosureIsReportedAndTheWorkerGoesOn) {
  // One kind of throw with the text expected for it. A std::exception supplies its what(); the int
  // 42 has no text, so a fixed phrase stands in its place.
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string payload;
  };
  const Case cases[] = {
      {"text", [] { throw std::runtime_error("boom"); }, "boom"},
      {"no text", [] { throw 42; }, "unknown panic payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = db_write(handle(), "test.items.throw", "corr-7", [&](Transaction& tx) -> VoidResult {
      (void)insert_item(tx, "discarded");
      // Throws after the insert, so there is a row to undo. If a "discarded" row survived, the
      // count at the end would be 2 instead of 1.
      c.thrower();
      return {};
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(),
                StartsWith("Database operation 'test.items.throw' failed: database callback panicked: " + c.payload +
                           " (kind=Internal, retryable=false, correlation_id=corr-7)"));
    EXPECT_EQ(result.error().find("caller="), std::string::npos);
  }
  auto after = db_write(handle(), "test.items.insert", "x", [](Transaction& tx) { return insert_item(tx, "kept"); });
  EXPECT_TRUE(after.has_value());
  EXPECT_EQ(count_items(), 1);
}

TEST_F(DbFacadeTest, SameThreadReentryIsRefusedAtOnce) {
  std::string inner_error;
  // Line of the inner db_read call, computed as __LINE__ + 1. The assignment and the call must
  // stay on neighbouring lines, with not even a comment between them, or the positions expected
  // below no longer match.
  int inner_line = 0;
  auto outer = db_write(handle(), "test.outer", "corr-outer", [&](Transaction& tx) -> VoidResult {
    // clang-format off
    inner_line = __LINE__ + 1;
    auto inner = db_read(handle(), "test.inner", "corr-inner", [](Transaction&) -> VoidResult { return {}; });
    // clang-format on
    EXPECT_FALSE(inner.has_value());
    // The refusal is an ordinary error value. The outer closure carries on, inserts its row and
    // commits, so a refused inner call does not spoil the outer transaction.
    if (!inner) inner_error = inner.error();
    return insert_item(tx, "outer-row");
  });
  ASSERT_TRUE(outer.has_value()) << outer.error();
  EXPECT_EQ(count_items(), 1);

  const std::string file = __FILE__;
  // The text names both sides: first the position of the refused call, then the operation holding
  // the lease and its position. "Write lease" is the kind of the outer operation, although the
  // inner one is a read.
  EXPECT_THAT(inner_error, StartsWith("Database operation 'test.inner' failed: direct same-thread Write lease reentry from " +
                                      file + ":" + std::to_string(inner_line) + ":"));
  EXPECT_THAT(inner_error, HasSubstr(" while Write operation 'test.outer' from " + file + ":"));
  EXPECT_THAT(inner_error, HasSubstr("(kind=ReentrantLease, retryable=false, correlation_id=corr-inner, caller=" + file +
                                     ":" + std::to_string(inner_line) + ":"));
}

TEST_F(DbFacadeTest, BusyCommitIsClassifiedAndTheValueDiscarded) {
  // A write statement left mid-step keeps SQLite from committing.
  std::optional<Statement> unfinished;
  auto result = db_write(handle(), "settings.section.save", "settings", [&](Transaction& tx) -> std::expected<int, std::string> {
    auto statement = tx.prepare("INSERT INTO items(name) VALUES ('a'), ('b') RETURNING id");
    if (!statement) return std::unexpected(statement.error().message);
    // RETURNING yields two rows and this step fetches only the first, so the INSERT is still
    // active afterwards.
    auto row = statement->step();
    if (!row || !*row) return std::unexpected("no returning row");
    // Moved out so that the statement outlives the closure. Destroyed at the closure's end, it
    // would be finished before the commit, and nothing would stand in the commit's way.
    unfinished = std::move(*statement);
    return 7;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith("Database operation 'settings.section.save' failed: "));
  // Primary code 5 is SQLITE_BUSY; without further detail the extended code is the same number.
  // The 7 returned by the closure never reaches the caller, because the commit after it failed.
  EXPECT_THAT(result.error(),
              HasSubstr("(kind=Busy, retryable=true, correlation_id=settings, sqlite_primary=5, sqlite_extended=5)"));
  EXPECT_EQ(kernel_stats(*kernel_).rollbacks, 1u);

  // The statement belongs to the writer's connection: finish it there.
  auto cleanup = db_write(handle(), "test.cleanup", "x", [&](Transaction&) -> VoidResult {
    unfinished.reset();
    return {};
  });
  EXPECT_TRUE(cleanup.has_value());
  EXPECT_EQ(count_items(), 0);
}

TEST_F(DbFacadeTest, ReaderConnectionsRefuseWrites) {
  auto result = db_read(handle(), "test.read.write", "x", [](Transaction& tx) -> VoidResult {
    auto inserted = tx.execute("INSERT INTO items(name) VALUES ('x')");
    // An error without an extended code becomes "code=-1", so it cannot be mistaken for the
    // expected refusal.
    if (!inserted) return std::unexpected(fmt::format("code={}", inserted.error().extended_code.value_or(-1)));
    return {};
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "code=8");  // SQLITE_READONLY
}

TEST_F(DbFacadeTest, ConnectionsCarryTheirSettings) {
  // Readers keep SQLite's own synchronous default.
  constexpr std::int64_t kUnchecked = -1;
  struct Setting {
    const char* pragma;
    std::int64_t reader;
    std::int64_t writer;
  };
  const Setting settings[] = {
      {"PRAGMA foreign_keys", 1, 1},        {"PRAGMA trusted_schema", 0, 1},
      {"PRAGMA secure_delete", 2, 2},       {"PRAGMA busy_timeout", 15000, 15000},
      {"PRAGMA query_only", 1, 0},          {"PRAGMA synchronous", kUnchecked, 2},
      {"PRAGMA wal_autocheckpoint", 1000, 0}, {"PRAGMA application_id", 0x4D52564E, 0x4D52564E},
  };
  // Runs inside a transaction on the connection under test, since settings such as foreign_keys
  // belong to a connection and not to the file. It stops at the first mismatch and returns it as
  // the error text, which the expectations below print.
  auto read_all = [&](Transaction& tx, bool writer) -> VoidResult {
    for (const auto& s : settings) {
      auto value = tx.query_int64(s.pragma);
      if (!value) return std::unexpected(std::string(s.pragma) + ": " + value.error().message);
      std::int64_t expected = writer ? s.writer : s.reader;
      if (expected == kUnchecked) continue;
      if (*value != expected) return std::unexpected(fmt::format("{} = {}, expected {}", s.pragma, *value, expected));
    }
    auto mode = tx.query_text("PRAGMA journal_mode");
    if (!mode || *mode != "wal") return std::unexpected("journal mode is not wal");
    // A negative new limit makes sqlite3_limit return the current value without changing it.
    if (sqlite3_limit(tx.connection().native(), SQLITE_LIMIT_VARIABLE_NUMBER, -1) != 32766) {
      return std::unexpected("bound parameter limit is not 32766");
    }
    int defensive = -1;
    // Here too -1 means "leave as is": the call only writes the current state into `defensive`. If
    // it wrote nothing, the starting value of -1 would count as off.
    sqlite3_db_config(tx.connection().native(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    if (defensive != 1) return std::unexpected("defensive flag is off");
    return {};
  };
  auto reader = db_read(handle(), "test.settings", "x", [&](Transaction& tx) { return read_all(tx, false); });
  EXPECT_TRUE(reader.has_value()) << reader.error();
  auto writer = db_write(handle(), "test.settings", "x", [&](Transaction& tx) { return read_all(tx, true); });
  EXPECT_TRUE(writer.has_value()) << writer.error();
}

// A deferred write commits without its own flush; the writer's FULL level is
// back for the next write, whether the deferred one committed or failed.
TEST_F(DbFacadeTest, DeferredWritesLowerTheSafetyLevelForTheirOwnTransactionOnly) {
  // Asks from inside the write's transaction. SQLite does not let the safety level change within a
  // transaction, so the answer is the level this write commits at.
  auto level = [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    auto value = tx.query_int64("PRAGMA synchronous");
    if (!value) return std::unexpected(value.error().message);
    return *value;
  };
  auto deferred = db_write_deferred(handle(), "test.deferred", "x", [&](Transaction& tx) {
    // The result type is spelled out because all returns of this lambda must agree on one type,
    // and a bare std::unexpected differs from what level(tx) returns.
    if (auto inserted = insert_item(tx, "deferred"); !inserted) return std::expected<std::int64_t, std::string>(
        std::unexpected(inserted.error()));
    return level(tx);
  });
  ASSERT_TRUE(deferred.has_value()) << deferred.error();
  EXPECT_EQ(*deferred, 1);  // NORMAL
  auto after = db_write(handle(), "test.synced", "x", level);
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(*after, 2);  // FULL

  auto failed = db_write_deferred(handle(), "test.deferred", "x",
                                  [](Transaction&) -> VoidResult { return std::unexpected("refused"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "refused");
  auto after_failure = db_write(handle(), "test.synced", "x", level);
  ASSERT_TRUE(after_failure.has_value()) << after_failure.error();
  EXPECT_EQ(*after_failure, 2);

  // The lower level changes when data is flushed, not whether the commit counts: a later read sees
  // the deferred row.
  auto kept = db_read(handle(), "test.items.count", "x", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    auto value = tx.query_int64("SELECT COUNT(*) FROM items WHERE name='deferred'");
    if (!value) return std::unexpected(value.error().message);
    return *value;
  });
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(*kept, 1);
}

// The level is set before a write only when the write before asked for the
// other one: each write still commits at its own, in any order.
TEST_F(DbFacadeTest, EveryWriteOfAMixedSequenceCommitsAtItsOwnSafetyLevel) {
  // One write of the sequence. Order matters, because the level left behind by one write is what
  // the next one starts from.
  struct Step {
    Durability durability;
    bool fails;
    std::int64_t level;  // what the write sees, unless it fails
  };
  // Covers repeats, changes in both directions and failures before a change. The deferred write at
  // index 4 fails and the synced one after it must still see 2; the synced write at index 7 fails
  // and the deferred one after it must see 1.
  const Step steps[] = {
      {Durability::Deferred, false, 1}, {Durability::Deferred, false, 1}, {Durability::Synced, false, 2},
      {Durability::Synced, false, 2},   {Durability::Deferred, true, 1},  {Durability::Synced, false, 2},
      {Durability::Deferred, false, 1}, {Durability::Synced, true, 2},    {Durability::Deferred, false, 1},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    auto body = [&](Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto value = tx.query_int64("PRAGMA synchronous");
      if (!value) return std::unexpected(value.error().message);
      if (step.fails) return std::unexpected("refused");
      return *value;
    };
    auto seen = step.durability == Durability::Synced ? db_write(handle(), "test.level", "x", body)
                                                      : db_write_deferred(handle(), "test.level", "x", body);
    if (step.fails) {
      EXPECT_FALSE(seen.has_value()) << "step " << i;
      continue;
    }
    ASSERT_TRUE(seen.has_value()) << "step " << i << ": " << seen.error();
    EXPECT_EQ(*seen, step.level) << "step " << i;
  }
}

TEST_F(DbFacadeTest, WorkersCarryTheirNames) {
  // Joins the kernel's name for the thread and the system's with a bar. Linux thread names hold 15
  // characters and a terminator, hence the 16-byte buffer; "morvane-db-writer" has 17 characters,
  // so the system name has to be a shorter one.
  auto names = [](Transaction&) -> TextResult {
    char system_name[16] = {};
    pthread_getname_np(pthread_self(), system_name, sizeof system_name);
    return std::string(kernel_thread_name()) + "|" + system_name;
  };
  auto writer = db_write(handle(), "test.name", "x", names);
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(*writer, "morvane-db-writer|mrv-db-writer");
  char caller_name[16] = {};
  pthread_getname_np(pthread_self(), caller_name, sizeof caller_name);
  // Once the writer thread has set its connection up, a write with nothing
  // queued before it runs on its caller's thread, as an idle read does.
  auto own = db_write(handle(), "test.name", "x", names);
  ASSERT_TRUE(own.has_value());
  // On the test's own thread kernel_thread_name() is empty, so the text starts with the bar,
  // followed by the system name read before the call.
  EXPECT_EQ(*own, std::string("|") + caller_name);

  // A blocking read with an idle reader connection runs on the caller's
  // own thread, which keeps its name. A read at once after the start may
  // instead wait on a reader thread for the start's connection to open.
  ASSERT_TRUE(db_read(handle(), "test.name", "x", names).has_value());
  char own_name[16] = {};
  pthread_getname_np(pthread_self(), own_name, sizeof own_name);
  auto here = db_read(handle(), "test.name", "x", names);
  ASSERT_TRUE(here.has_value());
  EXPECT_EQ(*here, std::string("|") + own_name);
  EXPECT_EQ(kernel_thread_name(), "");
}

// Holds every reader connection with blocking reads that wait for `release`.
class HeldReaders {
 public:
  // Returns once the reads are all inside their closures, or after about ten seconds, so check
  // entered() before relying on it. The threads keep using `handle` and `release`: both must
  // outlive this object, so declare the flag first.
  HeldReaders(const DbHandle& handle, std::atomic<bool>& release) {
    for (unsigned i = 0; i < kReaderCount; ++i) {
      threads_.emplace_back([&, i] {
        auto held = db_read(handle, "test.hold", fmt::format("hold-{}", i), [&](Transaction&) -> VoidResult {
          ++entered_;
          // The wait is bounded: a test that returns early without setting `release` is delayed by
          // about ten seconds in the destructor's join, not hung.
          for (int w = 0; w < 10000 && !release.load(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return {};
        });
        // Counts only reads that succeeded, so finished() equal to kReaderCount shows that none of
        // the held reads was cut off.
        if (held) ++finished_;
      });
    }
    for (int w = 0; w < 10000 && entered_.load() < static_cast<int>(kReaderCount); ++w) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Destroying a joinable std::thread would end the process, and the threads still use this
  // object's counters until they finish.
  ~HeldReaders() { join(); }
  int entered() const { return entered_.load(); }
  int finished() const { return finished_.load(); }
  void join() {
    for (auto& thread : threads_) {
      // The check lets a test call join() itself and the destructor call it again.
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> entered_{0};
  std::atomic<int> finished_{0};
};

TEST_F(DbFacadeTest, ReadWithEveryConnectionHeldWaitsForAReaderThread) {
  auto names = [](Transaction&) -> TextResult {
    char system_name[16] = {};
    pthread_getname_np(pthread_self(), system_name, sizeof system_name);
    return std::string(kernel_thread_name()) + "|" + system_name;
  };
  std::atomic<bool> release{false};
  HeldReaders held(handle(), release);
  ASSERT_EQ(held.entered(), static_cast<int>(kReaderCount));
  EXPECT_EQ(kernel_stats(*kernel_).active_reads, kReaderCount);

  std::atomic<bool> done{false};
  // Starts as an error, so a read that never ran cannot pass. `caller` writes it and the test
  // reads it after the join, so it needs no atomic.
  TextResult late = std::unexpected("not run");
  std::thread caller([&] {
    late = db_read(handle(), "test.name", "late", names);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load()) << "ran without a free connection";
  release = true;
  caller.join();
  held.join();

  ASSERT_TRUE(late.has_value()) << late.error();
  ASSERT_THAT(*late, MatchesRegex("morvane-db-reader-[0-7]\\|mrv-db-reader-[0-7]"));
  // "morvane-db-reader-" is 18 characters long, so index 18 is the digit of the long name. In
  // "morvane-db-reader-3|mrv-db-reader-3" it is 3 and must equal the last character, the digit of
  // the short name.
  EXPECT_EQ(late->substr(18, 1), late->substr(late->size() - 1));
  EXPECT_EQ(held.finished(), static_cast<int>(kReaderCount));
  auto stats = kernel_stats(*kernel_);
  // The held reads plus the late one: reads on their callers' threads are counted like those on a
  // reader thread.
  EXPECT_EQ(stats.reads, kReaderCount + 1);
  EXPECT_EQ(stats.active_reads, 0u);
  EXPECT_EQ(stats.queued_reads, 0u);
}

TEST_F(DbFacadeTest, ShutdownWaitsForReadsRunningOnTheirCallers) {
  std::atomic<bool> release{false};
  HeldReaders held(handle(), release);
  ASSERT_EQ(held.entered(), static_cast<int>(kReaderCount));

  std::atomic<bool> stopped{false};
  std::thread stopper = shut_down_meanwhile(stopped);
  EXPECT_FALSE(stopped.load()) << "shutdown ended while reads still ran";
  // The shutdown already turns new reads away while it waits for the old ones. If this read were
  // let in, it would have to wait for a connection, and they are all held.
  auto refused = db_read(handle(), "test.name", "after", [](Transaction&) -> VoidResult { return {}; });
  ASSERT_FALSE(refused.has_value());
  // Has to come before the joins: the shutdown waits for the readers, and the readers wait for
  // this flag.
  release = true;
  stopper.join();
  held.join();
  EXPECT_EQ(held.finished(), static_cast<int>(kReaderCount));
}

// A caller writing on its own thread holds the writer connection: the
// shutdown's final checkpoint and the connection's close wait for it, and
// its row is in the database, not left in the log.
TEST_F(DbFacadeTest, ShutdownWaitsForAWriteRunningOnItsCaller) {
  // Gets the writer thread to set up its connection first. Without this, the held write below
  // could run on the writer thread instead of on its caller.
  ASSERT_TRUE(db_write(handle(), "test.items.insert", "x", [](Transaction& tx) { return insert_item(tx, "first"); }));
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::string ran_on = "none";
  std::thread writer([&] {
    auto written = db_write(handle(), "test.hold", "x", [&](Transaction& tx) -> VoidResult {
      // A plain string is enough: it is stored before `entered` is set, and the test reads it only
      // after seeing `entered` true.
      ran_on = std::string(kernel_thread_name());
      entered = true;
      for (int w = 0; w < 10000 && !release.load(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Inserts after the release, while the shutdown is already waiting. A checkpoint that did
      // not wait for this commit would miss the row.
      return insert_item(tx, "own");
    });
    EXPECT_TRUE(written.has_value()) << written.error();
  });
  for (int w = 0; w < 10000 && !entered.load(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered.load());
  EXPECT_EQ(ran_on, "");

  std::atomic<bool> stopped{false};
  std::thread stopper = shut_down_meanwhile(stopped);
  EXPECT_FALSE(stopped.load()) << "shutdown ended while a write still ran";
  release = true;
  writer.join();
  stopper.join();
  // With the log empty, the two rows counted below, "first" and "own", can only come from the main
  // database file.
  EXPECT_EQ(wal_file_bytes(db_path_), 0u);
  auto reopened = Connection::open(db_path_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->query_int64("SELECT count(*) FROM items").value_or(-1), 2);
}

// Writers on many threads at once: some run on their own threads, the
// others queue for the writer thread and are grouped. Each is answered once,
// with its own value, and each thread's rows commit in its own order.
TEST_F(DbFacadeTest, ManyThreadsWritingAtOnceEachGetTheirOwnCommit) {
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Zero padding gives names of equal length, from t0-000 to t7-059, so no name is part of
        // another and the search below finds the right place.
        const std::string name = fmt::format("t{}-{:03}", t, i);
        auto written = db_write(handle(), "test.items.insert", name, [name](Transaction& tx) -> TextResult {
          if (auto inserted = insert_item(tx, name); !inserted) return std::unexpected(inserted.error());
          return name;
        });
        // Counts only an answer that carries this write's own name. A lost or swapped answer would
        // leave the total below 8 * 60 = 480.
        if (written && *written == name) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  auto order = db_read(handle(), "test.items.order", "x", [](Transaction& tx) -> TextResult {
    // `id` is the INTEGER PRIMARY KEY and therefore the rowid. Nothing is deleted here, so it
    // grows with each insert and the list shows the order of writing.
    auto statement = tx.bound("SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY rowid)");
    if (!statement) return std::unexpected(statement.error());
    if (auto row = statement->step_row(); !row) return std::unexpected(row.error().message);
    return statement->column_text(0);
  });
  ASSERT_TRUE(order.has_value()) << order.error();
  for (int t = 0; t < kThreads; ++t) {
    // Position of this thread's previous name. Rows of other threads may lie between: in
    // "t0-000,t3-000,t0-001" the names of thread 0 are at 0 and 14, which is still rising.
    std::size_t last = 0;
    for (int i = 0; i < kEach; ++i) {
      const std::size_t at = order->find(fmt::format("t{}-{:03}", t, i));
      ASSERT_NE(at, std::string::npos) << t << " " << i;
      EXPECT_GE(at, last) << t << " " << i;
      last = at;
    }
  }
}

TEST_F(DbFacadeTest, ClonedHandlesShareTheSlotAndShutdownEmptiesIt) {
  DbHandle clone = handle();
  std::atomic<int> runs{0};
  // Counts its own runs. The total must stay at 1 from the first read on, which proves that
  // refused calls do not run their closure.
  auto probe = [&](Transaction&) -> VoidResult {
    ++runs;
    return {};
  };
  EXPECT_TRUE(db_read(clone, "test.probe", "x", probe).has_value());
  ASSERT_TRUE(shutdown_storage(handle()).has_value());

  for (const DbHandle* h : std::initializer_list<const DbHandle*>{&handle(), &clone}) {
    auto read = db_read(*h, "test.probe", "x", probe);
    auto write = db_write(*h, "test.probe", "x", probe);
    EXPECT_EQ(read.error(), "Database storage kernel has not been started.");
    EXPECT_EQ(write.error(), "Database storage kernel has not been started.");
  }
  EXPECT_EQ(runs.load(), 1);

  // A caller that still holds the kernel is refused by the kernel itself.
  auto late = submit_write(*kernel_, OperationContext{"late-corr", "test.late"}, probe,
                           CallerLocation{"late.cpp", 3, 9});
  ASSERT_FALSE(late.has_value());
  // submit_write returns an error object, not text, so to_text builds the message. The location
  // passed in reappears as caller=late.cpp:3:9.
  EXPECT_EQ(to_text(late.error()),
            "Database operation 'test.late' failed: database kernel is shutting down (kind=WorkerUnavailable, "
            "retryable=true, correlation_id=late-corr, caller=late.cpp:3:9)");
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(DbFacadeTest, JsonChecksAndFullTextTriggersWorkThroughTheKernel) {
  // note_search takes its text from `notes` and FTS5 does not follow changes to such a table by
  // itself. The trigger does that, so it must exist before the INSERT for the note to be found.
  auto made = db_write(handle(), "test.schema", "x", [](Transaction& tx) -> VoidResult {
    auto done = tx.execute(
        "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL CHECK (json_valid(body)));"
        "CREATE VIRTUAL TABLE note_search USING fts5(body, content='notes', content_rowid='id');"
        "CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN "
        "  INSERT INTO note_search(rowid, body) VALUES (new.id, new.body); END;"
        "INSERT INTO notes(body) VALUES ('{\"text\":\"searchable words\"}');");
    if (!done) return std::unexpected(done.error().message);
    return {};
  });
  ASSERT_TRUE(made.has_value()) << made.error();

  auto refused = db_write(handle(), "test.bad_json", "x", [](Transaction& tx) -> VoidResult {
    auto done = tx.execute("INSERT INTO notes(body) VALUES ('{not json')");
    if (!done) return std::unexpected(fmt::format("code={}", done.error().extended_code.value_or(-1)));
    return {};
  });
  // The extended code is 19 + 256: SQLITE_CONSTRAINT is in the low byte and the CHECK variant, 1,
  // is in the byte above.
  EXPECT_EQ(refused.error(), "code=275");  // SQLITE_CONSTRAINT_CHECK

  auto found = db_read(handle(), "test.search", "x", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
    auto id = tx.query_int64("SELECT rowid FROM note_search WHERE note_search MATCH 'searchable'");
    if (!id) return std::unexpected(id.error().message);
    return *id;
  });
  ASSERT_TRUE(found.has_value()) << found.error();
  // The note was the first row, so it got id 1, and the trigger stored the same number as the
  // rowid in the index.
  EXPECT_EQ(*found, 1);
}

TEST(DbFacadeDeathTest, BlockingFormsRefuseIoContextThreads) {
  // This style starts the test binary afresh for the dying child. A plain fork would copy only the
  // calling thread, which is risky in a program that uses many threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handle stays empty on purpose of the check: the expected text speaks of the io thread, so
  // the thread is examined before a missing kernel is reported.
  DbHandle empty;
  auto body = [](Transaction&) -> VoidResult { return {}; };
  EXPECT_DEATH(
      {
        async::IoThreadScope io;
        (void)db_read(empty, "test.io", "x", body);
      },
      "blocking_on_io_thread call=db_read");
  EXPECT_DEATH(
      {
        async::IoThreadScope io;
        (void)db_write(empty, "test.io", "x", body);
      },
      "blocking_on_io_thread call=db_write");
}

}  // namespace
}  // namespace morvane::db::testing
