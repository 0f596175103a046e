/*
 * Checks the step that finishes a settings view for file access: it swaps the record's grants for
 * those a loader supplies and sets the policy status from the database. The input is either a
 * record or an earlier error, and an error on the way comes out in place of the view. The loaders
 * count their calls in a local variable captured by reference, so they must not outlive the test
 * body.
 */
#include <gtest/gtest.h>

#include "file_access/file_access_db_fixture.hpp"
#include "settings/file_access_settings_view.hpp"

namespace morvane::file_access::testing {
namespace {

// The two fields the view sets, as the settings records carry them.
struct ViewRecord {
  // Starts out filled so that a test can tell clearing from leaving alone; the 7 in `revision`
  // must pass through untouched.
  std::optional<std::string> file_access_policy_status = std::string("stale");
  std::uint64_t revision = 7;
  std::vector<FileAccessGrantRecord> file_access_grants;
};

FileAccessGrantRecord entry(std::string id) {
  FileAccessGrantRecord record;
  record.id = std::move(id);
  return record;
}

class SettingsViewTest : public FileAccessDbTest {
 protected:
  void connect_active() {
    // This row alone moves the policy status from empty to `pending`.
    exec("INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, "
         "status, updated_at) VALUES ('c', 'org', 'Org', 'u', 'e@x', 'member', 'active', 't')");
  }
};

TEST_F(SettingsViewTest, ReplacesGrantsAndSetsStatus) {
  int loads = 0;
  FileAccessEntriesLoader loader = [&]() -> std::expected<std::vector<FileAccessGrantRecord>, std::string> {
    ++loads;
    return std::vector{entry("internal-files"), entry("file-grant-1")};
  };
  ViewRecord stored;
  stored.file_access_grants = {entry("raw")};

  auto view = complete_file_access_view<ViewRecord>(stored, db(), loader);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->file_access_policy_status, std::nullopt);  // no active enterprise connection
  ASSERT_EQ(view->file_access_grants.size(), 2u);
  EXPECT_EQ(view->file_access_grants[0].id, "internal-files");
  EXPECT_EQ(view->revision, 7u);

  connect_active();
  // The loader runs on each call, with nothing kept from the first, which brings `loads` to 2.
  view = complete_file_access_view<ViewRecord>(stored, db(), loader);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->file_access_policy_status, "pending");
  EXPECT_EQ(loads, 2);
}

TEST_F(SettingsViewTest, FirstErrorEndsTheViewUnchanged) {
  int loads = 0;
  FileAccessEntriesLoader failing = [&]() -> std::expected<std::vector<FileAccessGrantRecord>, std::string> {
    ++loads;
    return std::unexpected(std::string("File policy lock poisoned."));
  };
  FileAccessEntriesLoader working = [&]() -> std::expected<std::vector<FileAccessGrantRecord>, std::string> {
    ++loads;
    return std::vector<FileAccessGrantRecord>{};
  };

  // `std::unexpected` says nothing of the record type, so the template argument has to name it.
  auto conflict = complete_file_access_view<ViewRecord>(std::unexpected(std::string("revision conflict")), db(), working);
  EXPECT_EQ(conflict.error(), "revision conflict");
  EXPECT_EQ(loads, 0);  // a failed load or save reads nothing further

  EXPECT_EQ(complete_file_access_view<ViewRecord>(ViewRecord{}, db(), failing).error(), "File policy lock poisoned.");

  // A default handle has no open database behind it, and a working loader doesn't spare the view
  // that error.
  db::DbHandle stopped;
  EXPECT_EQ(complete_file_access_view<ViewRecord>(ViewRecord{}, stopped, working).error(),
            "Database storage kernel has not been started.");
}

}  // namespace
}  // namespace morvane::file_access::testing
