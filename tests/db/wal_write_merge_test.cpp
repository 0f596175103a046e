#include "db/wal_write_merge.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
  }
};

void open_raw(Raw& raw, const std::filesystem::path& path, const char* vfs) {
  configure_sqlite_process();
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
  raw.run("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=NORMAL;"
          "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
}

// Commits of one small row each, through `vfs`; the write calls they made.
std::uint64_t commit_rows(const std::filesystem::path& path, const char* vfs, int rows) {
  Raw raw;
  open_raw(raw, path, vfs);
  const std::uint64_t before = write_calls();
  for (int i = 0; i < rows; ++i) raw.run("INSERT INTO t(body) VALUES('row " + std::to_string(i) + "')");
  return write_calls() - before;
}

TEST(WalWriteMerge, ConnectionsTakeTheLayerAndSendEachFrameInOneWrite) {
  configure_sqlite_process();
  ASSERT_NE(sqlite3_vfs_find(nullptr), nullptr);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, kWalWriteMergeVfs);

  testing::TempFolder folder;
  const std::uint64_t plain = commit_rows(folder.path() / "plain.sqlite", "unix", 200);
  const std::uint64_t merged = commit_rows(folder.path() / "merged.sqlite", kWalWriteMergeVfs, 200);
  // Each commit writes one frame here: two writes for it below, one through the layer.
  EXPECT_GE(plain, 400u);
  EXPECT_LE(merged * 4, plain * 3) << "plain " << plain << ", merged " << merged;
}

// What the layer wrote is a log SQLite's own layer recovers whole, as a
// process that stopped before any checkpoint leaves it.
TEST(WalWriteMerge, TheLogItLeavesIsRecoveredWholeBySqlitesOwnLayer) {
  testing::TempFolder folder;
  const auto path = folder.path() / "w.sqlite";
  const auto copy = folder.path() / "copy.sqlite";
  {
    Raw raw;
    open_raw(raw, path, kWalWriteMergeVfs);
    // Rows of many sizes: frames of one page and commits of many, overflow pages included.
    for (int i = 0; i < 300; ++i)
      raw.run("BEGIN; INSERT INTO t(body) VALUES(printf('%.*c', " + std::to_string(1 + (i * 977) % 20000) +
              ", 'x')); INSERT INTO t(body) VALUES('small'); COMMIT");
    raw.run("DELETE FROM t WHERE id % 7 = 0");
    std::filesystem::copy_file(path, copy);
    std::filesystem::copy_file(path.string() + "-wal", copy.string() + "-wal");
  }
  Raw recovered;
  configure_sqlite_process();
  ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &recovered.db, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
  EXPECT_EQ(recovered.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(recovered.text("SELECT COUNT(*) FROM t"), std::to_string(600 - 600 / 7));
  std::int64_t expected = 0;
  for (int i = 0; i < 300; ++i) expected += 1 + (i * 977) % 20000 + 5;
  for (int id = 7; id <= 600; id += 7) expected -= id % 2 ? 1 + ((id - 1) / 2 * 977) % 20000 : 5;
  EXPECT_EQ(recovered.text("SELECT SUM(length(body)) FROM t"), std::to_string(expected));
}

}  // namespace
}  // namespace morvane::db
