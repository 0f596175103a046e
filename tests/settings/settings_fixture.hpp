/*
 * Gives each settings test its own database file, in-memory credential store and repository, set
 * up before the test body and torn down after it. Repository and test share one credential store,
 * so a test can plant keys or failures and see the repository meet them. The SQL helpers work on
 * the same database, past the checks of the save functions. A derived fixture with its own SetUp
 * or TearDown must call these as well.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "platform/memory_credential_store.hpp"
#include "secrets/secret_store.hpp"
#include "settings/settings_repository.hpp"

namespace morvane::settings::testing {

// A real database with the current schema in a temporary folder, an
// in-memory credential store and the settings repository over both.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // Process id and random number together keep parallel or repeated runs out of each other's
    // folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("morvane-settings-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(folder_);
    auto db = db::open_database(folder_ / "data" / "test.sqlite");
    // A failed ASSERT here skips the test body, but TearDown still runs, so it has to cope with a
    // null repository and a default handle.
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = *db;
    credentials_ = platform::make_memory_credential_store();
    repository_ = std::make_unique<SettingsRepository>(SettingsRepository{db_, secrets::SecretStore(db_, credentials_)});
  }

  void TearDown() override {
    // The repository goes first, then storage, then the files, so the database is shut down before
    // its folder is removed. The error_code overload keeps a failed removal from throwing.
    repository_.reset();
    (void)db::shutdown_storage(db_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  const SettingsRepository& repo() const { return *repository_; }
  const db::DbHandle& db() const { return db_; }
  platform::MemoryCredentialStore& credentials() { return *credentials_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Runs statements in one write transaction.
  void exec(const std::string& sql) {
    auto done = db::db_write(db_, "test.exec", "test", [sql](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto ran = tx.execute(sql); !ran) return std::unexpected(ran.error().message);
      return {};
    });
    // ASSERT returns from `exec` alone; the calling test carries on with the failure recorded.
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::string text(const std::string& sql) {
    auto value = db::db_read(db_, "test.text", "test", [sql](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto v = tx.query_text(sql);
      if (!v) return std::unexpected(v.error().message);
      return *v;
    });
    // ASSERT needs a void function, so this is EXPECT with a fallback value. `error()` is
    // evaluated only when the check fails.
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("");
  }

  std::int64_t count(const std::string& sql) {
    auto value = db::db_read(db_, "test.count", "test", [sql](db::Transaction& tx) -> std::expected<std::int64_t, std::string> {
      auto v = tx.query_int64(sql);
      if (!v) return std::unexpected(v.error().message);
      return *v;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    // -1 can't be mistaken for a row count.
    return value.value_or(-1);
  }

  std::filesystem::path make_folder(const std::string& name) {
    auto path = folder_ / "grants" / name;
    std::filesystem::create_directories(path);
    return path;
  }

 private:
  std::filesystem::path folder_;
  db::DbHandle db_;
  std::shared_ptr<platform::MemoryCredentialStore> credentials_;
  std::unique_ptr<SettingsRepository> repository_;
};

}  // namespace morvane::settings::testing
