/*
 * Checks that reconcile_snapshot turns a planned Keep into an Update when the database no longer
 * backs it up. Each test writes rows through the fixture, builds a ReconcilePlan whose entries
 * start as Keep, moves it into the call and reads the refined entries by index, so the result has
 * to preserve the planned order. The first test covers the stored manifest copies, the second the
 * process rows that a kept process depends on.
 */
#include <gtest/gtest.h>

#include <string>

#include "enterprise/reconcile_snapshot.hpp"
#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

// The facts that a stored copy may replace start with recognisable values, such as "manifest-said"
// and "from-manifest". A test can then tell whether an entry was refreshed from the database or
// left as planned.
PlannedArtifact kept(std::string id, std::string kind) {
  PlannedArtifact entry;
  entry.item.id = std::move(id);
  entry.item.kind = std::move(kind);
  entry.item.name = "n";
  entry.item.revision = "1";
  entry.item.archive_sha256 = std::string(64, 'b');
  entry.item.installed_files = {{"manifest-said", 1, "x"}};
  entry.item.publisher_verification = "from-manifest";
  entry.action = ReconcileAction::Keep;
  return entry;
}

class ReconcileSnapshotTest : public testing::EnterpriseDbTest {
 protected:
  void add_artifact(const std::string& id, const std::string& kind, const std::string& manifest_json) {
    // The values are pasted into the SQL text, so an id or a JSON text holding a single quote
    // would end its literal early.
    exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, "
         "folder_path, manifest_json, status, updated_at) VALUES ('" + id + "', 'e1', '" + kind +
         "', '1', 'n', 'mcp', 'enterprise-mcp-" + id + "', NULL, '" + manifest_json + "', 'installed', 't')");
  }
};

TEST_F(ReconcileSnapshotTest, KeptArtifactsNeedTheirInstallFacts) {
  add_artifact("bin", "mcp_binary",
               R"({"id":"bin","kind":"mcp_binary","name":"n","revision":"1",)"
               R"("installed_files":[{"path":"bin/server","size_bytes":4,"sha256":"cc"}],"api_key":"old"})");
  // This copy can be read but has no installed_files, which is what sets it apart from "bin".
  add_artifact("skill-empty", "skill", R"({"id":"skill-empty","kind":"skill","name":"n","revision":"1"})");
  add_artifact("http", "mcp_http", R"({"id":"http","kind":"mcp_http","name":"n"})");

  ReconcilePlan plan;
  plan.manifest_key = "key";
  plan.entries = {kept("skill-none", "skill"), kept("skill-empty", "skill"), kept("bin", "mcp_binary"),
                  kept("http", "mcp_http")};
  // Index 3 is "http" in the list above. The last check of this test looks for this key in the
  // entry's manifest_json, where it must not appear.
  plan.entries[3].item.api_key = "sk-live";
  auto refined = reconcile_snapshot(db(), std::move(plan));
  ASSERT_TRUE(refined.has_value()) << refined.error();
  const auto& entries = refined->entries;

  // No stored copy, or one without a receipt: installed again.
  EXPECT_EQ(entries[0].action, ReconcileAction::Update);
  EXPECT_EQ(entries[0].item.installed_files[0].path, "manifest-said");
  EXPECT_EQ(entries[1].action, ReconcileAction::Update);
  // A complete copy: kept, with the facts recorded at install time.
  EXPECT_EQ(entries[2].action, ReconcileAction::Keep);
  ASSERT_EQ(entries[2].item.installed_files.size(), 1U);
  EXPECT_EQ(entries[2].item.installed_files[0].path, "bin/server");
  // The stored copy of "bin" has no publisher verification, so the planned "from-manifest" has to
  // be cleared, not carried over.
  EXPECT_FALSE(entries[2].item.publisher_verification.has_value());
  EXPECT_NE(entries[2].manifest_json.find("bin/server"), std::string::npos);
  // The stored copy names no archive hash, so this value can only come from the planned item's
  // archive_sha256.
  EXPECT_EQ(entries[2].content_sha256, std::string(64, 'b'));
  // An unreadable copy of a kind without install facts stays kept.
  EXPECT_EQ(entries[3].action, ReconcileAction::Keep);
  EXPECT_EQ(entries[3].item.publisher_verification, "from-manifest");
  EXPECT_EQ(entries[3].manifest_json.find("sk-live"), std::string::npos);
}

TEST_F(ReconcileSnapshotTest, KeptProcessMustStillHaveItsPublishedVersion) {
  exec("INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, "
       "current_published_version) VALUES ('pub', 'p', '{}', 't', 't', 'enterprise_publisher', 'proc-pub', '7'), "
       "('plain', 'p', '{}', 't', 't', 'enterprise', 'proc-null', NULL)");
  exec("INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES "
       "('pub', '7', 'p', '{}', 't')");
  const std::string stored = R"({"id":"ID","kind":"process","name":"n","revision":"1","installed_content_sha256":"d"})";
  for (const char* id : {"proc-pub", "proc-null"}) {
    std::string text = stored;
    // The search is case-sensitive: it passes over the lowercase "id" key and finds the
    // placeholder value, which is two characters long.
    text.replace(text.find("ID"), 2, id);
    add_artifact(id, "process", text);
  }
  ReconcilePlan plan;
  plan.entries = {kept("proc-pub", "process"), kept("proc-null", "process")};
  // No processes row has this id. The entry has to find its process through managed_resource_id
  // 'proc-pub' instead, which gives "pub".
  plan.entries[0].local_id = "enterprise-process-proc-pub";
  // The blanks must not count: " 7 " still has to match the stored version '7'.
  plan.entries[0].item.process_version = " 7 ";
  plan.entries[1].local_id = "plain";
  plan.entries[1].item.process_version = "7";
  auto refined = reconcile_snapshot(db(), std::move(plan));
  ASSERT_TRUE(refined.has_value()) << refined.error();
  // Bound to the process published from here, whose current version is 7.
  EXPECT_EQ(refined->entries[0].local_id, "pub");
  EXPECT_EQ(refined->entries[0].action, ReconcileAction::Keep);
  EXPECT_EQ(refined->entries[0].item.installed_content_sha256, "d");
  // No current published version: installed again.
  EXPECT_EQ(refined->entries[1].action, ReconcileAction::Update);
}

}  // namespace
}  // namespace morvane::enterprise
