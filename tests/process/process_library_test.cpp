#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "db/kernel_shutdown.hpp"
#include "db/open_database.hpp"
#include "process/process_library.hpp"

namespace morvane::process {
namespace {

class ProcessLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    folder_ = std::filesystem::temp_directory_path() /
              ("morvane-process-test-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(folder_);
    auto db = db::open_database(folder_ / "test.sqlite");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = *db;
  }
  void TearDown() override {
    if (db_) (void)db::shutdown_storage(*db_);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  void exec(const std::string& sql) {
    auto done = db::db_write(*db_, "test.exec", "test", [sql](db::Transaction& tx) -> std::expected<void, std::string> {
      auto ran = tx.execute(sql);
      if (!ran) return std::unexpected(ran.error().message);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  std::filesystem::path folder_;
  std::optional<db::DbHandle> db_;
};

records::ProcessDraftUpsert upsert(std::optional<std::string> id, std::string title) {
  return records::ProcessDraftUpsert{.id = std::move(id), .group_id = std::nullopt, .title = std::move(title), .snapshot = {}};
}

TEST_F(ProcessLibraryTest, EnterpriseSaveTakesOverOnlyALockedManagedDraft) {
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, locked) "
       "VALUES ('m', 'M', '{}', 'x', 'x', 'enterprise', 'res', 1), ('l', 'L', '{}', 'x', 'x', NULL, NULL, 0)");
  EXPECT_EQ(save_enterprise_process_draft_op(*db_, upsert(std::nullopt, "T")).error(), "Process draft id is required");
  EXPECT_EQ(save_process_draft_op(*db_, upsert("m", "T")).error(), "Enterprise-managed processes cannot be edited locally");
  EXPECT_EQ(publish_process_draft_op(*db_, "m").error(), "Enterprise-managed processes cannot be published locally");
  EXPECT_EQ(save_enterprise_process_draft_op(*db_, upsert("l", "T")).error(),
            "Enterprise-managed process 'l' could not be updated");

  auto saved = save_enterprise_process_draft_op(*db_, upsert("m", "  "));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->title, "Untitled process");
  EXPECT_EQ(saved->revision, 1u);
  EXPECT_EQ(saved->managed_by, "enterprise_publisher");
  EXPECT_EQ(saved->managed_resource_id, "res");
  EXPECT_FALSE(saved->locked);
  EXPECT_EQ(save_enterprise_process_draft_op(*db_, upsert("m", "T")).error(),
            "Enterprise-managed process 'm' could not be updated");

  auto local = save_process_draft_op(*db_, upsert("m", "Mine"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(local->revision, 2u);
  EXPECT_EQ(save_process_draft_op(*db_, upsert("nope", "x")).error(), "Process 'nope' was not found");
}

TEST_F(ProcessLibraryTest, AStoredDraftThatIsNoBoardFailsItsRead) {
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p', 'P', '7', 'x', 'x')");
  EXPECT_EQ(load_process_draft(*db_, "p").error(),
            "Conversion error from type Text at index: 7, invalid type: integer `7`, expected struct "
            "ProcessBoardSnapshot at line 1 column 1");
}

}  // namespace
}  // namespace morvane::process
