/*
 * Gives a test its own database and running kernel, and cleans both up. SetUp creates the table
 * through a connection of its own, then opens the kernel on the same file and wraps it in a
 * handle; TearDown shuts the storage down, and the folder goes when the fixture is destroyed.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db/database_kernel.hpp"
#include "db/db_facade.hpp"
#include "db/db_handle.hpp"
#include "db/kernel.hpp"
#include "db/kernel_shutdown.hpp"

namespace morvane::db::testing {

// A fresh folder under the system temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::random_device seed;
    // The process id and a random number keep test processes that run at the same time apart.
    path_ = std::filesystem::temp_directory_path() /
            ("morvane-db-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A running kernel over a database with one table `items(id, name)`.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = folder_.path() / "test.sqlite";
    {
      // The inner scope closes this connection before the kernel opens the file.
      auto connection = Connection::open(db_path_);
      ASSERT_TRUE(connection.has_value());
      ASSERT_TRUE(connection->execute("PRAGMA journal_mode = WAL; "
                                      "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)")
                      .has_value());
    }
    auto kernel = open_kernel(db_path_);
    ASSERT_TRUE(kernel.has_value()) << to_text(kernel.error());
    kernel_ = *kernel;
    handle_ = DbHandle(kernel_);
  }

  void TearDown() override {
    // The handle is missing if SetUp stopped early. A test may have shut down already, so the
    // result is ignored.
    if (handle_) (void)shutdown_storage(*handle_);
  }

  const DbHandle& handle() const { return *handle_; }

  std::int64_t count_items() {
    auto count = db_read(handle(), "test.items.count", "test", [](Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto n = tx.query_int64("SELECT count(*) FROM items");
      if (!n) return std::unexpected(n.error().message);
      return *n;
    });
    EXPECT_TRUE(count.has_value());
    // No real count is -1, so a failed read cannot pass for an empty table.
    return count.value_or(-1);
  }

  // Declared first and so destroyed last, after the handle and kernel are released.
  TempFolder folder_;
  std::filesystem::path db_path_;
  std::shared_ptr<DatabaseKernel> kernel_;
  std::optional<DbHandle> handle_;
};

inline std::expected<void, std::string> insert_item(Transaction& tx, std::string_view name) {
  auto statement = tx.prepare("INSERT INTO items(name) VALUES (?1)");
  if (!statement) return std::unexpected(statement.error().message);
  if (auto bound = statement->bind(1, name); !bound) return std::unexpected(bound.error().message);
  if (auto done = statement->run(); !done) return std::unexpected(done.error().message);
  return {};
}

}  // namespace morvane::db::testing
