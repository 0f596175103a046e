/*
 * Gives each test its own database in a fresh temporary folder and removes both afterwards. The
 * helpers run SQL or a closure through the storage kernel's read and write calls, turning database
 * errors into test failures, except write, which hands its result back to the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"

namespace morvane::file_access::testing {

// A fully created database in a temporary folder.
class FileAccessDbTest : public ::testing::Test {
 protected:
  // The process id and a random number keep test processes that run side by side out of each
  // other's folders.
  void SetUp() override {
    std::random_device seed;
    folder_ = std::filesystem::temp_directory_path() /
              ("morvane-file-access-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(folder_);
    auto db = db::open_database(folder_ / "test.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = *db;
  }

  // Storage shuts down before its files are deleted. db_ is empty if opening failed, and the
  // error_code overload keeps a failed removal from throwing.
  void TearDown() override {
    if (db_) (void)db::shutdown_storage(*db_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  // Valid only after SetUp has opened the database, since it dereferences the optional unchecked.
  const db::DbHandle& db() const { return *db_; }

  void exec(const std::string& sql) {
    auto done = db::db_write(db(), "test.exec", "test", [sql](db::Transaction& tx) -> std::expected<void, std::string> {
      auto ran = tx.execute(sql);
      if (!ran) return std::unexpected(ran.error().message);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // The first column of the first row of a query.
  std::int64_t count(const std::string& sql) {
    auto value = db::db_read(db(), "test.count", "test", [sql](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto n = tx.query_int64(sql);
      if (!n) return std::unexpected(n.error().message);
      return *n;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    // A failed query is recorded as a failure and gives -1, which a row count cannot be.
    return value.value_or(-1);
  }

  std::string text(const std::string& sql) {
    auto value = db::db_read(db(), "test.text", "test", [sql](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto t = tx.query_text(sql);
      if (!t) return std::unexpected(t.error().message);
      return *t;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("");
  }

  // Runs a closure in a write transaction of the kernel.
  template <class F>
  auto write(F&& closure) {
    return db::db_write(db(), "test.write", "test", std::forward<F>(closure));
  }

  std::filesystem::path folder_;
  std::optional<db::DbHandle> db_;
};

}  // namespace morvane::file_access::testing
