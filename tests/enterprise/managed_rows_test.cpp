/*
 * Writes a manifest's endpoints, processes and file access policies into the database and checks
 * the resulting rows. Most tests go through apply(), which hands the items and the policies to
 * apply_managed_resources in one write transaction; the last calls refresh_sync_file_access, which
 * updates policies alone. Several tests apply twice or more, because what a later manifest keeps,
 * resets or removes depends on the rows already there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

class ManagedRowsTest : public testing::EnterpriseDbTest {
 protected:
  // The default policy set holds no list, which is not the same as an empty one: see the policy
  // test below. The lambda moves the input into the call, so it can run only once.
  std::expected<void, std::string> apply(std::vector<ManagedItem> items,
                                         file_access::EnterpriseFileAccessPolicySet policies = {}) {
    ManagedResourceInput managed{.enterprise_id = "E", .generation_id = "g1", .items = std::move(items),
                                 .policies = std::move(policies)};
    return write([&](db::Transaction& tx) { return apply_managed_resources(tx, std::move(managed)); });
  }

  // Leaves auth_kind and config_json unset, so a test sees their defaults unless it fills them in.
  // The managed_resource_id of the row comes from artifact_id, such as "art-m-new".
  static ManagedModelEndpoint endpoint(const std::string& id, bool enabled = true) {
    return ManagedModelEndpoint{.local_id = id, .artifact_id = "art-" + id, .name = "Model " + id,
                                .provider = "openai", .protocol = "openai_responses", .enabled = enabled};
  }

  // Names none of the managed columns, so the row counts as the user's own.
  void local_endpoint(const std::string& id, bool enabled) {
    exec("INSERT INTO model_endpoints (id, name, provider, enabled, created_at, updated_at) VALUES ('" + id +
         "', 'n', 'openai', " + (enabled ? "1" : "0") + ", 't', 't')");
  }

  static file_access::EnterpriseFileAccessPolicy policy(const std::string& id) {
    return {.resource_id = id, .revision = "1", .name = "Policy " + id, .path = "/srv/" + id, .kind = "folder",
            .recursive = true, .tier = file_access::FileAccessTier::Read};
  }
};

TEST_F(ManagedRowsTest, EndpointsTakeTheirDefaultsAndKeepTheActiveEndpointValid) {
  local_endpoint("a-local", false);
  local_endpoint("z-local", true);
  // The active id is set before its endpoint exists; the first apply below installs that endpoint.
  exec("INSERT INTO app_settings (id, active_model_endpoint_id, updated_at) VALUES ('app', 'm-managed', 't')");
  exec("INSERT INTO settings_sections (section, revision, updated_at) VALUES ('models', 4, 't')");
  // Installed earlier and active; the manifest now disables it.
  auto first = endpoint("m-managed");
  // Spaces and key order are not kept: the JSON is stored compact with sorted keys, as
  // {"a":[true],"b":1}.
  first.config_json = "{ \"b\": 1, \"a\": [ true ] }";
  first.auth_kind = "none";
  ASSERT_TRUE(apply({first}).has_value());
  EXPECT_EQ(text("SELECT auth_kind || ' ' || config_json || ' ' || managed_by || ' ' || managed_resource_id || ' ' || "
                 "locked FROM model_endpoints WHERE id='m-managed'"),
            "none {\"a\":[true],\"b\":1} enterprise art-m-managed 1");
  const std::string created = text("SELECT created_at FROM model_endpoints WHERE id='m-managed'");

  // The second manifest leaves out the config and the auth kind. They go back to {} and "api_key"
  // instead of keeping the earlier values, while created_at stays that of the first install.
  ASSERT_TRUE(apply({endpoint("m-managed", false), endpoint("m-new")}).has_value());
  EXPECT_EQ(text("SELECT auth_kind || ' ' || config_json || ' ' || enabled || ' ' || created_at FROM model_endpoints "
                 "WHERE id='m-managed'"),
            "api_key {} 0 " + created);
  // The active endpoint is now disabled, so another has to be chosen. a-local is disabled too, and
  // of the two enabled ones m-new comes before z-local by id.
  EXPECT_EQ(text("SELECT active_model_endpoint_id FROM app_settings WHERE id='app'"), "m-new");
  // The revision rises once for each apply that has endpoints, not once for each endpoint: 4, then
  // 5, then 6.
  EXPECT_EQ(count("SELECT revision FROM settings_sections WHERE section='models'"), 6);

  // Without endpoints the model settings stay as they are.
  ManagedProcess process{.local_id = "p1", .artifact_id = "art-p1", .name = "P", .revision = "r1",
                         .snapshot_json = "{\"nodes\":[],\"edges\":[]}"};
  ASSERT_TRUE(apply({process}).has_value());
  EXPECT_EQ(count("SELECT revision FROM settings_sections WHERE section='models'"), 6);
}

TEST_F(ManagedRowsTest, ProcessesAreInstalledLockedOrMarkedForTheirPublisher) {
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at) VALUES ('p-mine', 'Mine', "
       "'{\"draft\":1}', 't', 't')");
  // The version is trimmed, so "  2.0 " is stored as "2.0". Being marked as published, this
  // process belongs to the member who wrote it.
  ManagedProcess published{.local_id = "p-mine", .artifact_id = "art-mine", .name = "Mine", .revision = "r7",
                           .process_version = "  2.0 ", .snapshot_json = "{\"nodes\": []}", .published = true};
  // A version of only blanks counts as absent, and the artifact's revision, "r3", takes its place.
  ManagedProcess installed{.local_id = "p-copy", .artifact_id = "art-copy", .name = "Copy",
                           .description = "About", .revision = "r3", .process_version = " \t ",
                           .published_at = "2026-01-05T00:00:00Z", .snapshot_json = "{\"nodes\": [1]}"};
  ASSERT_TRUE(apply({published, installed}).has_value());
  // The publisher's draft is left alone and stays editable; only the marker and the published
  // version are set.
  EXPECT_EQ(text("SELECT draft_json || ' ' || managed_by || ' ' || locked || ' ' || current_published_version FROM "
                 "processes WHERE id='p-mine'"),
            "{\"draft\":1} enterprise_publisher 0 2.0");
  // An installed copy has no draft of its own, so the snapshot becomes its draft, and the row is
  // locked.
  EXPECT_EQ(text("SELECT draft_json || ' ' || managed_by || ' ' || locked || ' ' || archived || ' ' || "
                 "current_published_version || ' ' || preview FROM processes WHERE id='p-copy'"),
            "{\"nodes\":[1]} enterprise 1 0 r3 About");
  // The two spaces after "p-mine 2.0" are the separators around an empty preview, since that
  // process has no description.
  EXPECT_EQ(text("SELECT group_concat(process_id || ' ' || version || ' ' || preview || ' ' || snapshot_json, ';') "
                 "FROM (SELECT * FROM process_versions ORDER BY process_id)"),
            "p-copy r3 About {\"nodes\":[1]};p-mine 2.0  {\"nodes\":[]}");
  EXPECT_EQ(text("SELECT published_at FROM process_versions WHERE process_id='p-copy'"), "2026-01-05T00:00:00Z");
}

TEST_F(ManagedRowsTest, PolicySetsReplaceOrKeepTheEnterprisesPolicies) {
  file_access::EnterpriseFileAccessPolicySet two;
  two.policies = std::vector{policy("r1"), policy("r2")};
  two.trusted_until = 1900000000;
  ASSERT_TRUE(apply({}, two).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM enterprise_file_access_policies WHERE enterprise_id='E'"), 2);

  // No list: the rows stay, the state says unsupported.
  ASSERT_TRUE(apply({}).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM enterprise_file_access_policies WHERE enterprise_id='E'"), 2);
  EXPECT_EQ(count("SELECT supported FROM enterprise_file_access_state WHERE enterprise_id='E'"), 0);

  // An empty list removes them all.
  file_access::EnterpriseFileAccessPolicySet none;
  // emplace() puts an empty list into the optional, which says there are no policies, where an
  // unset optional says nothing about them.
  none.policies.emplace();
  ASSERT_TRUE(apply({}, none).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM enterprise_file_access_policies WHERE enterprise_id='E'"), 0);
  EXPECT_EQ(count("SELECT supported FROM enterprise_file_access_state WHERE enterprise_id='E'"), 1);
}

TEST_F(ManagedRowsTest, RefreshNeedsTheManifestToBeCurrent) {
  // Two generations of one enterprise, told apart by their manifest key: K1 is current, K0 is on
  // its way out.
  add_generation("g1", "E", "K1", "current");
  add_generation("g0", "E", "K0", "retiring");
  file_access::EnterpriseFileAccessPolicySet one;
  one.policies = std::vector{policy("r1")};
  one.trusted_until = 1900000000;
  // K0 exists but is not current, so the lookup finds no row and its error comes back. The count
  // below shows that no policy was written before the failure.
  auto stale = refresh_sync_file_access(db(), "E", "K0", one);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), "Query returned no rows");
  EXPECT_EQ(count("SELECT count(*) FROM enterprise_file_access_policies"), 0);

  ASSERT_TRUE(refresh_sync_file_access(db(), "E", "K1", one).has_value());
  // The call names only the enterprise and K1; the generation id g1 on the row was found through
  // them.
  EXPECT_EQ(text("SELECT generation_id || ' ' || trusted_until FROM enterprise_file_access_policies"),
            "g1 1900000000");
}

}  // namespace
}  // namespace morvane::enterprise
