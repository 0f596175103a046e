/*
 * Saves settings one section at a time and checks what the database gives back. Cases put rows in
 * with raw SQL or through save(), then compare the snapshot from stored(), or a single column,
 * with what should have survived. A section has its own revision counter: a save names the
 * revision it expects, 0 before the first save, and success raises it by one. The numbers passed
 * in a test therefore depend on the order of the saves before them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "settings/settings_load.hpp"
#include "settings/detail/settings_storage.hpp"
#include "settings_fixture.hpp"

namespace morvane::settings {
namespace {

using testing::SettingsTest;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The id is optional because a save gives an endpoint without one a generated id. managed_by keeps
// its default here, and the models test sets it by hand for its enterprise entry.
ModelEndpointEntry entry(std::optional<std::string> id, std::string name) {
  ModelEndpointEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.provider = "openai";
  e.protocol = "openai_responses";
  e.base_url = "https://example.invalid/v1";
  e.model = "m";
  e.auth_kind = "api_key";
  e.config_json = "{}";
  return e;
}

// Document tools get their defaults explicitly, while the endpoints, grants and tool policy stay
// as SettingsPayload constructs them. RevisionConflictsChangeNothing relies on this when it
// expects the quality "standard" after its saves.
SettingsPayload default_payload() {
  SettingsPayload payload;
  payload.document_tools = default_document_tool_settings();
  return payload;
}

// Adds a write and a read shortcut over the database that the base fixture hands out through db(),
// so both work on the same data.
class SettingsStorageTest : public SettingsTest {
 protected:
  // The payload has room for the other sections too, but just the one named by section is written.
  // Tests use this to slip in values that must not be stored.
  std::expected<SettingsSectionSaveResult, std::string> save(SettingsSection section, std::uint64_t expected,
                                                             SettingsPayload payload = default_payload()) {
    return save_settings_section(db(), section, expected, std::move(payload));
  }
  // A failed read marks the test as failed and then returns nullopt, the same value as "nothing
  // stored yet". Callers have to check the result before they dereference it.
  std::optional<SettingsSnapshot> stored() {
    auto snapshot = db::db_read(db(), kOpSettingsLoad, "settings",
                                [](db::Transaction& tx) { return read_settings_snapshot(tx); });
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    return snapshot.value_or(std::nullopt);
  }
};

TEST_F(SettingsStorageTest, NothingStoredUntilTheFirstSave) {
  // An endpoint row alone does not count as stored settings. The snapshot stays absent and
  // load_settings answers with defaults and no endpoints, until the first save, here of an
  // unrelated section, brings the row into view.
  exec("INSERT INTO model_endpoints (id, name, provider, created_at, updated_at) VALUES ('e', 'E', 'openai', 't', 't')");
  EXPECT_FALSE(stored().has_value());

  auto loaded = load_settings(repo());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->model_endpoints.empty());
  EXPECT_EQ(loaded->tool_policy, default_tool_policy_settings());
  // The line above would still pass if the default budget changed, since it compares with the same
  // function. These literals pin the numbers.
  EXPECT_EQ(loaded->tool_policy.model_budget, (model::ModelBudget{128000, 8000, 5, 8000}));
  EXPECT_EQ(loaded->document_tools, default_document_tool_settings());
  EXPECT_EQ(loaded->section_revisions, SectionRevisions{});
  EXPECT_FALSE(loaded->updated_at.has_value());

  ASSERT_TRUE(save(SettingsSection::document_tools, 0));
  auto after = stored();
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->model_endpoints.size(), 1u);
  EXPECT_TRUE(after->updated_at.has_value());
}

// Takes a section from revision 0 to 1, has two saves refused, then goes on to 2.
TEST_F(SettingsStorageTest, RevisionConflictsChangeNothing) {
  for (SettingsSection section : all_settings_sections) {
    SCOPED_TRACE(std::string(section_name(section)));
    auto first = save(section, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->revision, 1u);

    // Differs from the stored data in policy, document tools and endpoints, so a refused save that
    // still wrote one of these would show in the final snapshot.
    auto payload = default_payload();
    payload.tool_policy.load_from_start_ids = {"changed"};
    payload.document_tools.render_quality = "high";
    payload.model_endpoints = {entry("ep-new", "New")};
    auto stale = save(section, 0, payload);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "revision.conflict|Settings section '" + std::string(section_name(section)) +
                                 "' revision conflict: expected 0, actual 1.");
    // A revision ahead of the stored one is refused just like a stale one, so the match has to be
    // exact.
    auto ahead = save(section, 5, payload);
    ASSERT_FALSE(ahead);
    EXPECT_THAT(ahead.error(), ::testing::HasSubstr("expected 5, actual 1."));

    // Expecting 1 still works here, which shows that the two refusals did not move the counter.
    auto second = save(section, 1);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->revision, 2u);
  }
  auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->model_endpoints.empty());
  EXPECT_TRUE(after->tool_policy.load_from_start_ids.empty());
  EXPECT_EQ(after->document_tools.render_quality, "standard");
  EXPECT_EQ(after->section_revisions, (SectionRevisions{2, 2, 2, 2}));
}

TEST_F(SettingsStorageTest, ModelsSaveKeepsEnterpriseEndpointsAndReportsRemovals) {
  auto payload = default_payload();
  // One entry with its own id, one that needs a generated id, and one that becomes
  // enterprise-managed below. The returned endpoint_ids follow this order, so index 1 is the
  // generated one.
  payload.model_endpoints = {entry("ep-a", "A"), entry(std::nullopt, "New"), entry("ep-managed", "Managed")};
  payload.model_endpoints[2].managed_by = "enterprise";
  payload.active_model_endpoint_id = "ep-a";
  auto first = save(SettingsSection::models, 0, payload);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->endpoint_ids.size(), 3u);
  EXPECT_EQ(first->endpoint_ids[0], "ep-a");
  EXPECT_THAT(first->endpoint_ids[1], StartsWith("model-endpoint-"));
  EXPECT_TRUE(first->removed_endpoint_ids.empty());
  const std::string created = text("SELECT created_at FROM model_endpoints WHERE id = 'ep-a'");
  // Backdated to a value that a save would not write. Two saves can fall within the same second,
  // so comparing fresh timestamps could not tell a kept created_at from a rewritten one.
  exec("UPDATE model_endpoints SET created_at = '2000-01-01T00:00:00Z' WHERE id = 'ep-a'");

  auto next = default_payload();
  // Leaves out both the generated endpoint and the managed one. The first is deleted and reported
  // as removed, while the managed one stays in the table and goes unreported.
  next.model_endpoints = {entry("ep-a", "Renamed")};
  // Names an endpoint that does not exist. The save still succeeds, and the snapshot then has no
  // active endpoint.
  next.active_model_endpoint_id = "ep-gone";
  auto second = save(SettingsSection::models, 1, next);
  ASSERT_TRUE(second) << second.error();
  EXPECT_THAT(second->removed_endpoint_ids, ElementsAre(first->endpoint_ids[1]));

  auto after = stored();
  ASSERT_TRUE(after);
  std::vector<std::string> ids;
  for (const auto& e : after->model_endpoints) ids.push_back(e.id);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("ep-a", "ep-managed"));
  EXPECT_FALSE(after->active_model_endpoint_id.has_value());
  EXPECT_EQ(text("SELECT created_at FROM model_endpoints WHERE id = 'ep-a'"), "2000-01-01T00:00:00Z");
  EXPECT_EQ(text("SELECT name FROM model_endpoints WHERE id = 'ep-a'"), "Renamed");
  EXPECT_FALSE(created.empty());
}

TEST_F(SettingsStorageTest, GrantsAreUpsertedByPathAndOmittedOnesDeleted) {
  // No settings_sections row is seeded, so the section counts as revision 0 and the save below has
  // to expect that.
  exec("INSERT INTO app_settings (id, updated_at) VALUES ('app', 't');"
       "INSERT INTO file_access_grants (id, path, display_path, kind, recursive, created_at, updated_at, tier, "
       "migrated_legacy) VALUES ('file-grant-old', '/data/a', '/data/a', 'folder', 1, 'c', 'c', 'delete', 1),"
       "('file-grant-b', '/data/b', '/data/b', 'folder', 1, 'c', 'c', 'read', 0)");
  auto payload = default_payload();
  // The payload carries no ids, so /data/a can be matched by its path alone. It keeps the id,
  // created_at and legacy mark, while recursive goes from 1 to false and the tier from delete to
  // write. /data/b is omitted and goes away, and /data/c is new.
  payload.file_access_grants = {{"/data/a", "/data/a", "folder", std::nullopt, false, file_access::FileAccessTier::Write},
                                {"/data/c", "/data/c", "file", std::nullopt, false, file_access::FileAccessTier::Read}};
  ASSERT_TRUE(save(SettingsSection::file_access, 0, payload));
  auto after = stored();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->file_access_grants.size(), 2u);
  const auto& kept = after->file_access_grants[0];
  EXPECT_EQ(kept.id, "file-grant-old");
  EXPECT_EQ(kept.created_at, "c");
  EXPECT_TRUE(kept.migrated_legacy);
  EXPECT_FALSE(kept.recursive);
  EXPECT_EQ(kept.tier, file_access::FileAccessTier::Write);
  EXPECT_EQ(kept.owner, "user");
  EXPECT_EQ(kept.availability, "unchecked");
  EXPECT_THAT(after->file_access_grants[1].id, StartsWith("file-grant-"));
  // A new row gets one timestamp for both columns.
  EXPECT_EQ(after->file_access_grants[1].created_at, after->file_access_grants[1].updated_at);

  // The default payload has no grants, and an empty list means that the remaining two are deleted,
  // not that nothing changes.
  ASSERT_TRUE(save(SettingsSection::file_access, 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_access_grants"), 0);
}

TEST_F(SettingsStorageTest, LoadOrderAndStoredRecordFallbacks) {
  exec("INSERT INTO app_settings (id, updated_at, tool_policy_json, document_tool_settings_json) VALUES ('app', 't', "
       "'{\"modelBudget\":{\"contextTokens\":0,\"outputTokens\":7}}', '{\"basicWordEnabled\":true}');"
       "INSERT INTO model_endpoints (id, name, provider, created_at, updated_at) VALUES "
       "('old', 'O', 'openai', '2020', '2020'), ('new', 'N', 'openai', '2021', '2021'), ('tie', 'T', 'openai', "
       "'2021', '2021');"
       "INSERT INTO file_access_grants (id, path, display_path, created_at, updated_at) VALUES "
       "('1', '/b', 'b', 'c', 'c'), ('2', '/A', 'A', 'c', 'c'), ('3', '/a', 'a', 'c', 'c');"
       "INSERT INTO settings_sections (section, revision, updated_at) VALUES ('tool_policy', 7, 't')");
  auto after = stored();
  ASSERT_TRUE(after);
  // Fallback works field by field: contextTokens 0 is not usable and becomes 128000, outputTokens
  // 7 is kept, and the two absent fields take 5 and 8000.
  EXPECT_EQ(after->tool_policy.model_budget, (model::ModelBudget{128000, 7, 5, 8000}));
  EXPECT_EQ(after->document_tools, default_document_tool_settings());
  std::vector<std::string> endpoints, grants;
  for (const auto& e : after->model_endpoints) endpoints.push_back(e.id);
  for (const auto& g : after->file_access_grants) grants.push_back(g.display_path);
  // Newest first. "new" and "tie" share the year 2021, and "tie", inserted later, comes out ahead.
  EXPECT_THAT(endpoints, ElementsAre("tie", "new", "old"));
  // Ordered by display path and not by insertion, which was b, A, a.
  EXPECT_THAT(grants, ElementsAre("A", "a", "b"));
  // Sections without a row report 0. The seeded 7 belongs to tool_policy, the third member.
  EXPECT_EQ(after->section_revisions, (SectionRevisions{0, 0, 7, 0}));

  // Text that is not JSON at all makes the whole policy fall back to its defaults, and the load
  // still succeeds.
  exec("UPDATE app_settings SET tool_policy_json = 'not json'");
  EXPECT_EQ(stored()->tool_policy, default_tool_policy_settings());
}

TEST_F(SettingsStorageTest, PolicyAndDocumentSavesTouchOnlyTheirColumn) {
  auto payload = default_payload();
  payload.model_endpoints = {entry("ep-a", "A")};
  payload.file_access_grants = {{"/x", "/x", "folder", std::nullopt, true, file_access::FileAccessTier::Read}};
  ASSERT_TRUE(save(SettingsSection::models, 0, payload));
  ASSERT_TRUE(save(SettingsSection::file_access, 0, payload));
  // Taken before the policy save, so that a rewrite of the neighbouring column shows up as a
  // changed text.
  const std::string tools_before = text("SELECT document_tool_settings_json FROM app_settings");

  auto policy = default_payload();
  policy.tool_policy.auto_allow_write_ids = {"w"};
  // Bait: a tool_policy save must ignore this value, as well as the empty endpoint and grant lists
  // in the same payload.
  policy.document_tools.render_quality = "high";
  ASSERT_TRUE(save(SettingsSection::tool_policy, 0, policy));
  EXPECT_EQ(text("SELECT document_tool_settings_json FROM app_settings"), tools_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM model_endpoints"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_access_grants"), 1);
  EXPECT_EQ(stored()->tool_policy.auto_allow_write_ids, std::vector<std::string>{"w"});
}

TEST_F(SettingsStorageTest, RacingSavesOfOneRevisionLetOnlyOneThrough) {
  constexpr int kSavers = 4;
  // Sized before the threads start. Each one writes its own element and the vector does not grow,
  // so no lock is needed.
  std::vector<std::expected<SettingsSectionSaveResult, std::string>> results(kSavers);
  {
    // The jthreads join when this block ends, so the results are complete before they are read
    // below.
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavers; ++i)
      savers.emplace_back([&, i] { results[i] = save(SettingsSection::tool_policy, 0); });
  }
  int saved = 0;
  for (const auto& result : results) {
    if (result) {
      ++saved;
    } else {
      // Losers must report the winner's revision 1 as the actual one. A database error caused by
      // the contention would fail here.
      EXPECT_EQ(result.error(), revision_conflict_text(SettingsSection::tool_policy, 0, 1));
    }
  }
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(stored()->section_revisions.tool_policy, 1u);
}

}  // namespace
}  // namespace morvane::settings
