/*
 * Checks how user grants are stored, replaced and listed. The tests write through
 * store_file_access_grant, which returns the grant's id, and read back with
 * list_file_access_grants. The compare key decides whether a write adds a row or replaces one.
 * Rows that the storage call does not produce itself, such as migrated ones, are set up with plain
 * SQL.
 */
#include <gtest/gtest.h>

#include "file_access/file_access_db_fixture.hpp"
#include "file_access/file_access_grant_storage.hpp"
#include "file_access/policy_path.hpp"

namespace morvane::file_access::testing {
namespace {

class GrantStorageTest : public FileAccessDbTest {
 protected:
  // Derives the compare key from the display path, so tests choose only the spelling. A failed
  // write is recorded and returns an empty id.
  std::string store(const std::string& display, const std::string& kind, FileAccessTier tier,
                    const std::string& time) {
    auto id = store_file_access_grant(db(), FileAccessGrantWrite{path_compare_key(display), display, kind, tier, time});
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }
};

TEST_F(GrantStorageTest, EmptyTableListsEmpty) {
  auto listed = list_file_access_grants(db());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(GrantStorageTest, NewGrantIsAUserEntry) {
  const std::string id = store("/data/Reports", "folder", FileAccessTier::Write, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(id.starts_with("file-grant-")) << id;
  auto listed = list_file_access_grants(db());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  FileAccessGrantRecord expected;
  expected.id = id;
  expected.path = "/data/Reports";
  expected.display_path = "/data/Reports";
  expected.kind = "folder";
  expected.recursive = true;
  expected.built_in = false;
  expected.tier = FileAccessTier::Write;
  expected.owner = "user";
  expected.migrated_legacy = false;
  expected.availability = "unchecked";
  expected.created_at = "2026-01-01T00:00:00Z";
  expected.updated_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ((*listed)[0], expected);
}

// Keys keep case, so another spelling is another grant; the same key replaces.
TEST_F(GrantStorageTest, UpsertReplacesOnlyTheSameKey) {
  const std::string upper = store("/data/Reports", "folder", FileAccessTier::Delete, "2026-01-01T00:00:00Z");
  const std::string lower = store("/data/reports", "file", FileAccessTier::Read, "2026-01-01T00:00:01Z");
  EXPECT_NE(upper, lower);

  // Set by SQL because the write call is given no such flag. The replacement below must leave it,
  // the id and created_at untouched, while kind, tier and updated_at change.
  exec("UPDATE file_access_grants SET migrated_legacy = 1 WHERE id = '" + upper + "'");
  const std::string again = store("/data/Reports", "file", FileAccessTier::Read, "2026-02-02T00:00:00Z");
  EXPECT_EQ(again, upper);

  auto listed = list_file_access_grants(db());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // Picks the row by id, so the check does not depend on how the two spellings sort.
  const auto& replaced = (*listed)[0].id == upper ? (*listed)[0] : (*listed)[1];
  EXPECT_EQ(replaced.kind, "file");
  EXPECT_FALSE(replaced.recursive);
  EXPECT_EQ(replaced.tier, FileAccessTier::Read);  // a lower tier is stored as given
  EXPECT_EQ(replaced.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(replaced.updated_at, "2026-02-02T00:00:00Z");
  EXPECT_TRUE(replaced.migrated_legacy);

  // Switching the kind back to folder must make the grant recursive again, so the flag follows the
  // kind on each write.
  store("/data/Reports", "folder", FileAccessTier::Read, "2026-03-03T00:00:00Z");
  auto folder = list_file_access_grants(db());
  ASSERT_TRUE(folder.has_value());
  for (const auto& record : *folder) {
    if (record.id == upper) {
      EXPECT_TRUE(record.recursive);
    }
  }
}

TEST_F(GrantStorageTest, ListOrderIgnoresAsciiCaseThenInsertion) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> listed;
  };
  // "/A" and "/a" are equal without case, so whichever was stored first is listed first, and "/b"
  // comes last although it was stored first. In plain byte order "/A" would lead in both cases.
  const Case cases[] = {
      {{"/b", "/A", "/a"}, {"/A", "/a", "/b"}},
      {{"/b", "/a", "/A"}, {"/a", "/A", "/b"}},
  };
  for (const auto& c : cases) {
    // Clears the rows of the previous case, which would otherwise be listed too and keep their old
    // insertion order.
    exec("DELETE FROM file_access_grants");
    for (const auto& path : c.stored) store(path, "folder", FileAccessTier::Read, "2026-01-01T00:00:00Z");
    auto listed = list_file_access_grants(db());
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> order;
    for (const auto& record : *listed) order.push_back(record.display_path);
    EXPECT_EQ(order, c.listed);
  }
}

TEST_F(GrantStorageTest, LegacyGrantListsWithItsMigratedAuthority) {
  exec("INSERT INTO file_access_grants (id, path, display_path, recursive, created_at, updated_at, kind, tier, "
       "migrated_legacy) VALUES ('file-grant-old', '/old', '/old', 1, 't', 't', 'folder', 'delete', 1)");
  auto listed = list_file_access_grants(db());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].migrated_legacy);
  EXPECT_EQ((*listed)[0].tier, FileAccessTier::Delete);
  EXPECT_TRUE((*listed)[0].recursive);
}

TEST_F(GrantStorageTest, FailedUpsertChangesNothing) {
  store("/keep", "folder", FileAccessTier::Read, "2026-01-01T00:00:00Z");
  // The trigger aborts the insert inside SQLite, and its message is expected back unchanged as the
  // storage error. It lives in this test's own database, so other tests are unaffected.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON file_access_grants BEGIN SELECT RAISE(ABORT, 'no grants'); END");
  auto id = store_file_access_grant(db(), FileAccessGrantWrite{"/new", "/new", "folder", FileAccessTier::Read, "t"});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "no grants");
  EXPECT_EQ(list_file_access_grants(db()).value().size(), 1u);

  // A default-constructed handle has no running kernel behind it; listing through it must return
  // an error.
  db::DbHandle stopped;
  EXPECT_EQ(list_file_access_grants(stopped).error(), "Database storage kernel has not been started.");
}

}  // namespace
}  // namespace morvane::file_access::testing
