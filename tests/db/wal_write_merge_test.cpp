#include "db/wal_write_merge.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "db/connection.hpp"
#include "kernel_fixture.hpp"

namespace morvane::db {
namespace {

// Write system calls this process made so far.
std::uint64_t write_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  return 0;
}

struct Raw {
  sqlite3* db = nullptr;
  ~Raw() { sqlite3_close_v2(db); }
  void run(const std::string& sql) const {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  }
  std::string text(const std::string& sql) const {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(stmt, 0);
      out = value ? reinterpret_cast<const char*>(value) : "NULL";
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

void open_raw(Raw& raw, const std::filesystem::path& path, const char* vfs, const char* synchronous = "NORMAL") {
  configure_sqlite_process();
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
  raw.run(std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=") + synchronous + ";"
          "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
}

// The database and its log copied to `copy` as a process killed right then
// leaves them, opened with SQLite's own file layer.
void open_copy(Raw& recovered, const std::filesystem::path& path, const std::filesystem::path& copy) {
  const std::filesystem::path log = path.string() + "-wal";
  const std::filesystem::path copy_log = copy.string() + "-wal";
  std::filesystem::remove(copy);
  std::filesystem::remove(copy_log);
  std::filesystem::copy_file(path, copy);
  if (std::filesystem::exists(log)) std::filesystem::copy_file(log, copy_log);
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &recovered.db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
}

// `commits` commits of `rows` rows of `size` bytes each, through `vfs`; the
// write calls they made.
std::uint64_t commit_rows(const std::filesystem::path& path, const char* vfs, int commits, int rows, int size) {
  Raw raw;
  open_raw(raw, path, vfs);
  const std::uint64_t before = write_calls();
  for (int i = 0; i < commits; ++i) {
    std::string sql = "BEGIN;";
    for (int r = 0; r < rows; ++r) sql += "INSERT INTO t(body) VALUES(printf('%.*c', " + std::to_string(size) + ", 'r'));";
    raw.run(sql + "COMMIT");
  }
  return write_calls() - before;
}

TEST(WalWriteMerge, ConnectionsTakeTheLayerAndSendEachCommitInOneWrite) {
  configure_sqlite_process();
  ASSERT_NE(sqlite3_vfs_find(nullptr), nullptr);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, kWalWriteMergeVfs);

  testing::TempFolder folder;
  struct Case {
    int rows, size;
    std::uint64_t least_plain;
  };
  // One frame per commit, then commits of about eight pages: two writes a
  // frame below, one write a commit through the layer.
  for (const Case c : {Case{1, 10, 400}, Case{8, 3000, 3200}}) {
    const auto name = std::to_string(c.rows);
    const std::uint64_t plain = commit_rows(folder.path() / ("plain" + name), "unix", 200, c.rows, c.size);
    const std::uint64_t merged = commit_rows(folder.path() / ("merged" + name), kWalWriteMergeVfs, 200, c.rows, c.size);
    EXPECT_GE(plain, c.least_plain) << name;
    EXPECT_LE(merged, 200u + 10u) << name << ": plain " << plain << ", merged " << merged;
  }
}

// Every commit is in the log when it returns: another connection reads it
// at once, commits larger than what the layer holds at a time included.
TEST(WalWriteMerge, AnotherConnectionReadsEachCommitAsSoonAsItReturns) {
  testing::TempFolder folder;
  const auto path = folder.path() / "seen.sqlite";
  Raw writer;
  open_raw(writer, path, kWalWriteMergeVfs);
  Raw reader;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader.db, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
  std::int64_t total = 0;
  for (int i = 0; i < 60; ++i) {
    const int size = 1 + (i * 7919) % 300000;
    writer.run("INSERT INTO t(body) VALUES(printf('%.*c', " + std::to_string(size) + ", 'x'))");
    total += size;
    ASSERT_EQ(reader.text("SELECT COUNT(*) || ' ' || SUM(length(body)) FROM t"),
              std::to_string(i + 1) + " " + std::to_string(total));
  }
}

bool fail_writes = false;
ssize_t failing_pwrite(int fd, const void* data, size_t size, off_t offset) {
  if (fail_writes) {
    errno = EIO;
    return -1;
  }
  return ::pwrite(fd, data, size, offset);
}

// A commit whose log write fails is reported failed, not later: nobody
// reads it, and the next commit goes in as if it had never been tried.
TEST(WalWriteMerge, ACommitWhoseWriteFailsFailsAndLeavesTheDatabaseAsItWas) {
  testing::TempFolder folder;
  const auto path = folder.path() / "failing.sqlite";
  Raw writer;
  open_raw(writer, path, kWalWriteMergeVfs);
  writer.run("INSERT INTO t(body) VALUES('before')");
  sqlite3_vfs* unix_layer = sqlite3_vfs_find("unix");
  ASSERT_EQ(unix_layer->xSetSystemCall(unix_layer, "pwrite64", reinterpret_cast<sqlite3_syscall_ptr>(&failing_pwrite)),
            SQLITE_OK);
  fail_writes = true;
  const int failed =
      sqlite3_exec(writer.db, "BEGIN; INSERT INTO t(body) VALUES('lost'); INSERT INTO t(body) VALUES(printf('%.*c', "
                              "20000, 'y')); COMMIT",
                   nullptr, nullptr, nullptr);
  fail_writes = false;
  unix_layer->xSetSystemCall(unix_layer, "pwrite64", nullptr);
  EXPECT_EQ(failed & 0xff, SQLITE_IOERR) << sqlite3_errstr(failed);
  sqlite3_exec(writer.db, "ROLLBACK", nullptr, nullptr, nullptr);

  Raw reader;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader.db, SQLITE_OPEN_READONLY, "unix"), SQLITE_OK);
  EXPECT_EQ(reader.text("SELECT group_concat(body) FROM t"), "before");
  writer.run("INSERT INTO t(body) VALUES('after')");
  EXPECT_EQ(reader.text("SELECT group_concat(body) FROM t"), "before,after");
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
}

// A transaction larger than the page cache writes pages to the log before
// its commit, writes some of them again in place, and rewrites the checksums
// of those frames after its last one. What it returned is in the files at
// once, as a process killed right after the commit leaves them.
TEST(WalWriteMerge, ACommitThatRewroteItsOwnFramesIsWholeInTheFilesWhenItReturns) {
  testing::TempFolder folder;
  const auto path = folder.path() / "spill.sqlite";
  const auto copy = folder.path() / "spill-copy.sqlite";
  Raw raw;
  open_raw(raw, path, kWalWriteMergeVfs);
  raw.run("PRAGMA cache_size = 5");
  std::string sql = "BEGIN;";
  for (int i = 0; i < 200; ++i) sql += "INSERT INTO t(body) VALUES(printf('%.*c', 900, 'a'));";
  raw.run(sql + "UPDATE t SET body = printf('%.*c', 900, 'b'); COMMIT");

  Raw recovered;
  open_copy(recovered, path, copy);
  if (HasFatalFailure()) return;
  EXPECT_EQ(recovered.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(recovered.text("SELECT COUNT(*) || ' ' || SUM(body = printf('%.*c', 900, 'b')) FROM t"), "200 200");
}

// Whatever mix of work a connection does (commits large and small, pages
// spilled before the commit, rollbacks, checkpoints that restart or truncate
// the log), each commit that returned is in the files at once: copied right
// then and recovered by SQLite's own layer, they read as the writer does.
TEST(WalWriteMerge, EveryCommitThatReturnedIsInTheFilesWhateverTheMix) {
  testing::TempFolder folder;
  const auto path = folder.path() / "mix.sqlite";
  const auto copy = folder.path() / "mix-copy.sqlite";
  Raw writer;
  open_raw(writer, path, kWalWriteMergeVfs);
  std::mt19937 random(20261220);
  const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const char* checkpoints[] = {"PASSIVE", "RESTART", "TRUNCATE"};
  const std::string state = "SELECT COUNT(*) || ' ' || TOTAL(length(body)) || ' ' || TOTAL(id * length(body)) FROM t";
  for (int step = 0; step < 80; ++step) {
    SCOPED_TRACE(step);
    writer.run("PRAGMA cache_size = " + std::to_string(pick(0, 1) ? 5 : 2000));
    std::string sql = "BEGIN;";
    for (int rows = pick(1, 40); rows > 0; --rows)
      sql += "INSERT INTO t(body) VALUES(printf('%.*c', " + std::to_string(pick(0, 4) ? pick(1, 3000) : pick(1, 40000)) +
             ", 'x'));";
    if (pick(0, 2) == 0) sql += "UPDATE t SET body = body || 'y' WHERE id % " + std::to_string(pick(2, 9)) + " = 0;";
    if (pick(0, 3) == 0) sql += "DELETE FROM t WHERE id % " + std::to_string(pick(5, 13)) + " = 1;";
    const bool keep = pick(0, 5) != 0;
    writer.run(sql + (keep ? "COMMIT" : "ROLLBACK"));
    if (pick(0, 9) == 0) writer.run(std::string("PRAGMA wal_checkpoint(") + checkpoints[pick(0, 2)] + ")");

    Raw recovered;
    open_copy(recovered, path, copy);
    if (HasFatalFailure()) return;
    ASSERT_EQ(recovered.text(state), writer.text(state));
  }
  EXPECT_EQ(writer.text("PRAGMA integrity_check"), "ok");
}

// What the layer wrote is a log SQLite's own layer recovers whole, as a
// process that stopped before any checkpoint leaves it, at either level of
// safety (the full one syncs the log's header and every commit).
TEST(WalWriteMerge, TheLogItLeavesIsRecoveredWholeBySqlitesOwnLayer) {
  testing::TempFolder folder;
  for (const char* synchronous : {"NORMAL", "FULL"}) {
    SCOPED_TRACE(synchronous);
    const auto path = folder.path() / (std::string(synchronous) + ".sqlite");
    const auto copy = folder.path() / (std::string(synchronous) + "-copy.sqlite");
    Raw recovered;
    {
      Raw raw;
      open_raw(raw, path, kWalWriteMergeVfs, synchronous);
      // Rows of many sizes: frames of one page and commits of many, overflow
      // pages and commits larger than the layer holds at a time included.
      for (int i = 0; i < 300; ++i)
        raw.run("BEGIN; INSERT INTO t(body) VALUES(printf('%.*c', " + std::to_string(1 + (i * 977) % 200000) +
                ", 'x')); INSERT INTO t(body) VALUES('small'); COMMIT");
      raw.run("DELETE FROM t WHERE id % 7 = 0");
      ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
      open_copy(recovered, path, copy);
    }
    if (HasFatalFailure()) return;
    EXPECT_EQ(recovered.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(recovered.text("SELECT COUNT(*) FROM t"), std::to_string(600 - 600 / 7));
    std::int64_t expected = 0;
    for (int i = 0; i < 300; ++i) expected += 1 + (i * 977) % 200000 + 5;
    for (int id = 7; id <= 600; id += 7) expected -= id % 2 ? 1 + ((id - 1) / 2 * 977) % 200000 : 5;
    EXPECT_EQ(recovered.text("SELECT SUM(length(body)) FROM t"), std::to_string(expected));
  }
}

}  // namespace
}  // namespace morvane::db
