/*
 * Checks how stored file access rules turn into the entries a settings screen shows. The fixture
 * writes local grants and an enterprise policy to the test database, and load_file_access_settings
 * joins them with what is on disk to give each entry an availability and an effective tier.
 * file_access_settings_view must carry the same entries plus a policy status, and the save call
 * adds a revision check. Entry order matters throughout: the built-in entry first, then local
 * grants by path, then enterprise entries.
 */
#include "file_access/file_access_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/memory_credential_store.hpp"
#include "file_access/enterprise_file_access_policy_storage.hpp"
#include "file_access/file_access_fs_fixture.hpp"
#include "file_access/file_access_grant_storage.hpp"
#include "settings/file_access_settings_view.hpp"
#include "utils/json/codec.hpp"
#include "utils/time.hpp"

namespace morvane::file_access::testing {
namespace {

namespace fs = std::filesystem;
using T = FileAccessTier;

class SettingsListTest : public FileAccessFsTest {
 protected:
  // The base SetUp has to come first, since the lines after it use folder_ and db().
  void SetUp() override {
    FileAccessFsTest::SetUp();
    auto context = ensure_internal_file_folders(folder_ / "data", db());
    ASSERT_TRUE(context.has_value()) << context.error();
    context_ = *context;
    // Takes the place of the repository built by the member initialiser, now that db() can be
    // used; the credential store is held in memory.
    repository_ =
        settings::SettingsRepository{db(), secrets::SecretStore(db(), platform::make_memory_credential_store())};
  }

  // The path fills the first two fields of the grant, so a test can later find the entry by
  // comparing display_path with the string it passed in. A failed ASSERT here leaves only this
  // helper, not the calling test.
  void grant(const std::string& path, const std::string& kind, T tier) {
    ASSERT_TRUE(store_file_access_grant(db(), FileAccessGrantWrite{path, path, kind, tier, "2026-01-01T00:00:00Z"}));
  }

  // Stores one folder policy that is trusted until the given Unix time in seconds. The ids "res"
  // and 'c' are fixed, so a test calls this at most once.
  void policy(const std::string& path, T tier, std::int64_t trusted_until) {
    auto done = write([=](db::Transaction& tx) {
      EnterpriseFileAccessPolicySet set{
          std::vector{EnterpriseFileAccessPolicy{"res", "rev", "Policy", path, "folder", true, tier}}, trusted_until};
      return replace_enterprise_file_access_policies(tx, set, "org", "gen", "t");
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    // The connection row carries the same enterprise id, 'org', that the policy was stored under,
    // and is active, so the policy belongs to a live connection.
    exec(
        "INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, "
        "status, updated_at) VALUES ('c', 'org', 'Org', 'u', 'e@x', 'member', 'active', 't')");
  }

  FileAccessContext context_;
  // An empty handle and a null credential store merely give the member a value at construction;
  // SetUp assigns the working repository before a test body runs.
  settings::SettingsRepository repository_{db::DbHandle(), secrets::SecretStore(db::DbHandle(), nullptr)};
};

TEST_F(SettingsListTest, StartsWithTheBuiltInEntry) {
  auto list = load_file_access_settings(context_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const std::string files = context_.files_root.string();
  // Comparing the whole JSON text pins field names, field order, the explicit nulls and the empty
  // timestamps, none of which a field by field check would notice.
  EXPECT_EQ(
      json::to_json_text((*list)[0]),
      R"({"id":"internal-files","path":")" + files + R"(","displayPath":")" + files +
          R"(","kind":"folder","recursive":true,"builtIn":true,"tier":"delete","owner":"built_in",)"
          R"("enterpriseId":null,"managedResourceId":null,"migratedLegacy":false,"availability":"available","effectiveTier":"delete","createdAt":"",)"
          R"("updatedAt":""})");
}

// Covers the join of grants, policy and disk in one list: one built-in entry, three local grants
// and one policy make five.
TEST_F(SettingsListTest, AvailabilityAndEffectiveTierOfEachEntry) {
  const std::string docs = make_folder("Docs");
  // The folder is not created, so the grant stored for this path points at nothing.
  const std::string gone = at("Gone");
  const std::string managed = make_folder("Docs/Managed");
  grant(docs, "folder", T::Delete);
  grant(gone, "folder", T::Write);
  grant(managed, "folder", T::Delete);
  // The policy names a folder that also has a Delete grant, and it stays trusted for an hour, so
  // both entries for that path must report Read.
  policy(managed, T::Read, unix_seconds_now() + 3600);

  auto list = load_file_access_settings(context_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 5u);
  struct Want {
    std::string id_or_path;
    std::string availability;
    // An empty value means that the entry gives no access at the moment, whatever tier was stored
    // for it.
    std::optional<T> effective;
  };
  // The rows are in list order. Gone was granted before Docs/Managed but comes after it, because
  // local grants are ordered by path and not by when they were stored.
  const std::vector<Want> want = {
      {"internal-files", "available", T::Delete},
      {docs, "available", T::Delete},
      {managed, "available", T::Read},  // the policy caps the local grant
      {gone, "unavailable", std::nullopt},
      {"enterprise-file-access:org:res", "available", T::Read},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& entry = (*list)[i];
    // Local grants are matched by display path because the test does not choose their ids; the
    // built-in and enterprise entries are matched by id.
    EXPECT_TRUE(entry.id == want[i].id_or_path || entry.display_path == want[i].id_or_path) << i << ": " << entry.id;
    EXPECT_EQ(entry.availability, want[i].availability) << i;
    EXPECT_EQ(entry.effective_tier, want[i].effective) << i;
  }
}

TEST_F(SettingsListTest, MissingEnterpriseFolderIsUnavailableWithoutTier) {
  const std::string missing = at("Policy");
  // The policy is still trusted, so the missing folder alone must account for the lost tier.
  policy(missing, T::Write, unix_seconds_now() + 3600);
  auto list = load_file_access_settings(context_);
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "internal-files");
  EXPECT_EQ((*list)[1].owner, "enterprise");
  EXPECT_EQ((*list)[1].availability, "unavailable");
  EXPECT_EQ((*list)[1].effective_tier, std::nullopt);
  const std::string written = json::to_json_text((*list)[1]);
  // The tier has to be written as null, not left out, and directly after the availability.
  EXPECT_NE(written.find(R"("availability":"unavailable","effectiveTier":null,)"), std::string::npos) << written;
}

TEST_F(SettingsListTest, ExpiredPolicyKeepsItsStateButBlocks) {
  const std::string shared = make_folder("Shared");
  // The folder exists and trust ended ten seconds ago, so the state must be "expired" and not
  // "unavailable". The entry stays in the list but no longer gives a tier.
  policy(shared, T::Write, unix_seconds_now() - 10);
  auto list = load_file_access_settings(context_);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ((*list)[1].availability, "expired");
  EXPECT_EQ((*list)[1].effective_tier, std::nullopt);
}

// The view reads everything in one transaction and looks at each path
// once, but a path that changed since the last call is judged afresh.
TEST_F(SettingsListTest, ViewJudgesEachPathAsItIsNow) {
  const std::string docs = make_folder("Docs");
  const std::string later_link = make_folder("LaterLink");
  const std::string later_gone = make_folder("LaterGone");
  const std::string target = make_folder("Target");
  grant(docs, "folder", T::Write);
  grant(later_link, "folder", T::Write);
  grant(later_gone, "folder", T::Write);
  policy(docs, T::Read, unix_seconds_now() + 3600);

  struct Want {
    std::string path;
    std::string availability;
    std::optional<T> effective;
  };
  // Runs the view and the plain list one after the other and requires identical JSON, then checks
  // single fields. The wanted rows leave out the built-in entry, hence the shift by one: want[0]
  // is compared with entry 1.
  auto check = [&](const std::vector<Want>& want) {
    auto view = file_access_settings_view(context_, repository_);
    ASSERT_TRUE(view.has_value()) << view.error();
    auto list = load_file_access_settings(context_);
    ASSERT_TRUE(list.has_value()) << list.error();
    EXPECT_EQ(json::to_json_text(view->file_access_grants), json::to_json_text(*list));
    EXPECT_EQ(view->file_access_policy_status, "supported");
    ASSERT_EQ(view->file_access_grants.size(), want.size() + 1);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const auto& entry = view->file_access_grants[i + 1];
      EXPECT_EQ(entry.display_path, want[i].path) << i;
      EXPECT_EQ(entry.availability, want[i].availability) << entry.display_path;
      EXPECT_EQ(entry.effective_tier, want[i].effective) << entry.display_path;
    }
  };
  // Docs appears twice, first as the local grant and last as the policy. The grant was stored as
  // Write, and the Read policy lowers it.
  check({{docs, "available", T::Read},
         {later_gone, "available", T::Write},
         {later_link, "available", T::Write},
         {docs, "available", T::Read}});

  // Both folders are empty, so fs::remove can delete them, and LaterLink must be gone before a
  // link can take its name.
  fs::remove(later_gone);
  fs::remove(later_link);
  // The link leads to an existing folder, so the entry becomes unavailable because it is a link,
  // not because its target is missing.
  fs::create_directory_symlink(target, later_link);
  check({{docs, "available", T::Read},
         {later_gone, "unavailable", std::nullopt},
         {later_link, "unavailable", std::nullopt},
         {docs, "available", T::Read}});
}

TEST_F(SettingsListTest, ViewsCarryTheFullListAndTheStatus) {
  const std::string docs = make_folder("Docs");
  auto view = file_access_settings_view(context_, repository_);
  ASSERT_TRUE(view.has_value()) << view.error();
  ASSERT_EQ(view->file_access_grants.size(), 1u);
  EXPECT_EQ(view->file_access_grants[0].id, "internal-files");
  // Without a stored policy there is no status, whereas the test above sees "supported" once a
  // policy exists.
  EXPECT_EQ(view->file_access_policy_status, std::nullopt);

  // Revision 0 stands for a section that has not been saved yet; the first successful save returns
  // 1.
  auto input = json::from_json_text<settings::FileAccessSectionUpsert>(
      R"({"expectedRevision":0,"fileAccessGrants":[{"path":")" + docs + R"(","kind":"folder","tier":"write"}]})");
  ASSERT_TRUE(input.has_value()) << input.error();
  auto saved = save_file_access_settings_view(context_, repository_, *input);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->revision, 1u);
  ASSERT_EQ(saved->file_access_grants.size(), 2u);
  EXPECT_EQ(saved->file_access_grants[1].display_path, docs);
  EXPECT_EQ(saved->file_access_grants[1].availability, "available");
  EXPECT_EQ(saved->file_access_grants[1].effective_tier, T::Write);

  // The same input still expects revision 0 while the stored one is now 1, so the second save must
  // be refused rather than overwrite the first. A machine-readable code precedes the bar in the
  // error.
  auto stale = save_file_access_settings_view(context_, repository_, *input);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "revision.conflict|Settings section 'file_access' revision conflict: expected 0, actual 1.");
}

}  // namespace
}  // namespace morvane::file_access::testing
