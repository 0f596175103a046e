/*
 * Checks how database rows describe skills: enabled flags and enterprise artifacts are merged into
 * one metadata map, and managed skills are picked out by status and kind. Artifact rows are
 * inserted with plain SQL, while flags go through the storage functions under test. The last test
 * puts a folder beside its row and looks at both through the service.
 */
#include "skills/skill_storage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "skills/skill_fixtures.hpp"

namespace morvane::skills {
namespace {

using namespace testing;

class SkillStorageTest : public ::testing::Test {
 protected:
  // Runs one statement in a write transaction and passes its error message out. A failed ASSERT
  // here ends just this helper, not the test that called it.
  void exec(const std::string& sql) {
    auto done = db::db_write(folder_.db(), "test.write", "test", [&](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto ran = tx.execute(sql); !ran) return std::unexpected(ran.error().message);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // `local_id` goes into the SQL as it stands, so callers pass either a quoted literal such as
  // "'alpha'" or NULL. The other values are quoted here.
  void artifact(const std::string& id, const std::string& local_id, const std::string& status,
                const std::string& local_kind = "skill", const std::string& folder = "/x") {
    exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, "
         "folder_path, manifest_json, status, updated_at) VALUES ('" + id + "', 'e', 'skill', 'r-" + id + "', 'n', '" +
         local_kind + "', " + local_id + ", '" + folder + "', '{}', '" + status + "', 't')");
  }

  ServiceFolder folder_;
};

TEST_F(SkillStorageTest, MetadataJoinsArtifactsAndFlagsAndManagedRowsAreFiltered) {
  artifact("a1", "'alpha'", "published");
  artifact("a2", "NULL", "Published");
  artifact("a3", "'gamma'", "error", "skill", "/g");
  artifact("a4", "'delta'", "installed", "process");
  ASSERT_TRUE(set_skill_enabled_row(folder_.db(), "alpha", false, "t1").has_value());
  ASSERT_TRUE(set_skill_enabled_row(folder_.db(), "lonely", true, "t1").has_value());
  // The second write for the same id changes its flag from true to false instead of failing on the
  // existing row.
  ASSERT_TRUE(set_skill_enabled_row(folder_.db(), "lonely", false, "t2").has_value());

  auto metadata = list_skill_metadata(folder_.db());
  ASSERT_TRUE(metadata.has_value()) << metadata.error();
  // The status is compared with case: "published" gives enterprise_publisher, while "Published" on
  // a2 gives plain enterprise.
  EXPECT_EQ(metadata->at("alpha").managed_by, "enterprise_publisher");
  EXPECT_EQ(metadata->at("alpha").enabled, false);
  EXPECT_EQ(metadata->at("a2").managed_by, "enterprise");  // keyed by the artifact without a local id
  EXPECT_EQ(metadata->at("gamma").sync_status, "error");
  // A flag without an artifact still gets an entry, with no manager.
  EXPECT_EQ(metadata->at("lonely").managed_by, std::nullopt);
  EXPECT_EQ(metadata->at("lonely").enabled, false);

  auto rows = list_managed_skills(folder_.db());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);  // neither "Published" nor a process
  EXPECT_EQ(rows->at(0).skill_id(), "alpha");
  EXPECT_EQ(rows->at(0).last_sync_at, std::nullopt);
  EXPECT_FALSE(rows->at(0).quarantined());
  EXPECT_EQ(rows->at(1).skill_id(), "gamma");  // quarantined: stays blocked
  EXPECT_TRUE(rows->at(1).quarantined());

  // A move onto an id that has a row fails and leaves both.
  EXPECT_FALSE(move_skill_settings_row(folder_.db(), "alpha", "lonely", "t3").has_value());
  // Moving an id that has no row is a success with nothing to do.
  EXPECT_TRUE(move_skill_settings_row(folder_.db(), "nobody", "new", "t3").has_value());
  // a1 was published and not quarantined until now. It stays in the managed list, and its error
  // shows up both there and in the metadata.
  ASSERT_TRUE(quarantine_managed_skill(folder_.db(), "a1", "bad").has_value());
  EXPECT_EQ(list_skill_metadata(folder_.db())->at("alpha").last_sync_error, "bad");
  const auto after = list_managed_skills(folder_.db());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_TRUE(after->at(0).quarantined());
  EXPECT_EQ(after->at(0).last_error, "bad");
}

// A skill this desktop published is listed under its local id without a
// trusted sync, and stays editable.
TEST_F(SkillStorageTest, PublishedSkillsAreNotVerified) {
  folder_.add_skill("alpha", "Alpha");
  // The row's folder is the real one, so the listing can pair the artifact with the skill on disk.
  artifact("a1", "'alpha'", "published", "skill", (folder_.root() / "alpha").string());
  auto listed = folder_.service().list_skills();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).managed_by, "enterprise_publisher");
  EXPECT_TRUE(listed->at(0).managed);
  EXPECT_TRUE(ensure_skill_editable(folder_.service(), "alpha").has_value());
  // The lookup trims the name but keeps case, and it does not fall back to the id: "alpha" is the
  // id here, yet it is not found.
  EXPECT_EQ(folder_.service().find_skill_by_name("  Alpha ")->id, "alpha");
  EXPECT_EQ(folder_.service().find_skill_by_name("alpha").error(), "Skill 'alpha' was not found in the app skills folder.");
}

}  // namespace
}  // namespace morvane::skills
