/*
 * Gives each test its own database file in a temporary folder and a secret store that joins it to
 * an in-memory credential store. Setup opens the database, then builds the store over both;
 * teardown stops the storage before the folder goes. A test acts through the store and then checks
 * both sides apart: the table through the row helpers, the secret values through the credential
 * store that the fixture keeps.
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
#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"

namespace morvane::secrets::testing {

// A fully created database in a temporary folder and an in-memory
// credential store behind a SecretStore.
class SecretDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep the folders of test processes running at the same
    // time apart.
    std::random_device seed;
    folder_ = std::filesystem::temp_directory_path() /
              ("morvane-secrets-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(folder_);
    auto db = db::open_database(folder_ / "test.sqlite");
    // A failure here leaves SetUp early. GoogleTest then skips the test body but still runs
    // TearDown, so db_ may be empty there.
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = *db;
    credentials_ = platform::make_memory_credential_store();
    store_.emplace(*db_, credentials_);
  }

  void TearDown() override {
    // The database has to be stopped before its files are removed. The result is dropped because a
    // test may already have shut the storage down itself.
    if (db_) (void)db::shutdown_storage(*db_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  const SecretStore& store() const { return *store_; }
  const db::DbHandle& db() const { return *db_; }

  struct Row {
    std::string id;
    std::optional<std::string> provider;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> last_used_at;
  };

  // A missing row and a failed query both come back as an empty optional, but the failed query
  // also marks the test as failed.
  std::optional<Row> row(const std::string& id) {
    auto result = db::db_read(db(), "test.secret_row", "test",
                              [id](db::Transaction& tx) -> std::expected<std::optional<Row>, std::string> {
                                auto statement = tx.prepare(
                                    "SELECT id, provider, created_at, updated_at, last_used_at FROM secret_refs "
                                    "WHERE id = ?1");
                                if (!statement) return std::unexpected(statement.error().message);
                                (void)statement->bind(1, id);
                                auto step = statement->step();
                                if (!step) return std::unexpected(step.error().message);
                                if (!*step) return std::nullopt;
                                return Row{statement->column_text(0), statement->column_optional_text(1),
                                           statement->column_text(2), statement->column_text(3),
                                           statement->column_optional_text(4)};
                              });
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(std::nullopt);
  }

  std::int64_t row_count() {
    auto count = db::db_read(db(), "test.secret_count", "test",
                             [](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
                               auto n = tx.query_int64("SELECT count(*) FROM secret_refs");
                               if (!n) return std::unexpected(n.error().message);
                               return *n;
                             });
    EXPECT_TRUE(count.has_value());
    // No count can be -1, so comparisons after a failed query fail too.
    return count.value_or(-1);
  }

  // Runs raw SQL, for states the store itself never makes.
  void exec(const std::string& sql) {
    auto done = db::db_write(db(), "test.exec", "test", [sql](db::Transaction& tx) -> std::expected<void, std::string> {
      auto ran = tx.execute(sql);
      if (!ran) return std::unexpected(ran.error().message);
      return {};
    });
    // A fatal assertion inside a helper returns from the helper alone; the calling test runs on,
    // already marked as failed.
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::filesystem::path folder_;
  std::optional<db::DbHandle> db_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  std::optional<SecretStore> store_;
};

// Two calls with the same id give equal keys, so a test can address one secret repeatedly. The
// label "default" is the name that shows up in the expected error texts.
inline SecretKey endpoint_key(std::string id = "endpoint-1") {
  return SecretKey{"model_endpoint", std::move(id), "api_key", std::nullopt, "default"};
}

}  // namespace morvane::secrets::testing
