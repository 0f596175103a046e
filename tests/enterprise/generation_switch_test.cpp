/*
 * Checks how a ready generation becomes the current one. The switch demotes the previous
 * generation to retiring, replaces the artifact rows the enterprise received, updates the staged
 * revisions and queues file jobs for retired paths, all or nothing. The setup gives E a current g1
 * and a ready g2, next to rows that the switch must not touch. The refusal tests compare a
 * fingerprint from before and after, because a failed switch may leave no partial write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

class GenerationSwitchTest : public testing::EnterpriseDbTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since the lines after it already write to its database.
    EnterpriseDbTest::SetUp();
    add_generation("g1", "E", "K1", "current");
    add_generation("g2", "E", "K2", "staging");
    // Rows of the current generation: one plain, one published here, one of
    // another enterprise.
    artifact_row("old", "E", "g1", "installed");
    artifact_row("mine", "E", NULL_GENERATION, "published");
    artifact_row("theirs", "F", NULL_GENERATION, "installed");
    // Its own installation time and an error let the switch test see which of the two is kept.
    artifact_row("keep", "E", "g1", "installed", "2025-05-05T00:00:00Z", "failed once");
    // Staging is accepted only while g2 is in the staging state, so the move to ready has to come
    // after it.
    ASSERT_TRUE(store().stage_revisions("g2", "E", {revision("keep", "2"), revision("new", "1")}, "t"));
    exec("UPDATE enterprise_sync_generations SET status='ready' WHERE id='g2'");
  }

  static constexpr const char* NULL_GENERATION = "";

  // An empty generation or error is written as SQL NULL, not as empty text. The one installed_at
  // value fills all three time columns, so a row the switch rewrites is recognizable by its new
  // updated_at. Values are not escaped and must not contain a single quote.
  void artifact_row(const std::string& id, const std::string& enterprise, const std::string& generation,
                    const std::string& status, const std::string& installed_at = "2025-01-01T00:00:00Z",
                    const std::string& last_error = "") {
    exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, generation_id, kind, revision, name, "
         "manifest_json, status, last_error, installed_at, last_verified_at, updated_at) VALUES ('" + id + "', '" +
         enterprise + "', " + (generation.empty() ? "NULL" : "'" + generation + "'") + ", 'skill', '1', 'n', '{}', '" +
         status + "', " + (last_error.empty() ? "NULL" : "'" + last_error + "'") + ", '" + installed_at + "', '" +
         installed_at + "', '" + installed_at + "')");
  }

  // On success the optional holds the id of the demoted generation, or nothing if the generation
  // was already current.
  std::expected<std::optional<std::string>, std::string> switch_g2(std::vector<StagedArtifactRevision> revisions,
                                                                   std::vector<std::string> retired = {},
                                                                   const std::string& generation = "g2") {
    ManagedResourceInput managed{.enterprise_id = "E", .generation_id = generation, .items = {}, .policies = {}};
    return store().switch_current("E", generation, revisions, retired, "2026-02-02T00:00:00Z", 1800000000,
                                  std::move(managed));
  }

  // "keep" differs from what the setup staged: its descriptor is now {"v":2} instead of the
  // default, and it gains a path and a local object. That shows whether the switch applies the
  // revisions it is handed.
  std::vector<StagedArtifactRevision> next_revisions() {
    auto keep = revision("keep", "2", "{\"v\":2}");
    keep.immutable_relative_path = "enterprise/artifacts/keep/2";
    keep.local_kind = "skill";
    keep.local_id = "keep-skill";
    return {keep, revision("new", "1")};
  }

  // Nullable columns go through COALESCE because one NULL would turn the row's text into NULL, and
  // group_concat would silently leave that row out.
  std::string artifacts() {
    return text("SELECT group_concat(artifact_id || '=' || enterprise_id || '/' || COALESCE(generation_id, '-') || "
                "'/' || status || '/' || revision || '/' || installed_at || '/' || updated_at || '/' || "
                "COALESCE(last_error, '-'), ';') FROM (SELECT * FROM enterprise_artifacts ORDER BY artifact_id)");
  }
};

TEST_F(GenerationSwitchTest, OnlyAReadyGenerationOfTheEnterpriseSwitches) {
  exec("UPDATE enterprise_sync_generations SET status='staging' WHERE id='g2'");
  const std::string before = fingerprint();
  auto staging = switch_g2(next_revisions());
  ASSERT_FALSE(staging.has_value());
  EXPECT_EQ(staging.error(), "Enterprise generation 'g2' must be ready before switching.");
  // g2 exists but belongs to E, so for F it counts as not found, not as being in the wrong state.
  auto missing = store().switch_current("F", "g2", {}, {}, "t", 0, ManagedResourceInput{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Enterprise generation 'g2' was not found.");
  EXPECT_EQ(fingerprint(), before);
}

TEST_F(GenerationSwitchTest, ABadRetiredPathRollsEverythingBack) {
  const std::string before = fingerprint();
  // The first path is acceptable and the second climbs out of the managed root, so work done for
  // the first must be undone along with everything else.
  auto switched = switch_g2(next_revisions(), {"enterprise/staging/g1", "../x"});
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), "File-job path must be a normalized path relative to the managed file root.");
  EXPECT_EQ(fingerprint(), before);
  EXPECT_EQ(generations(), "g1=current/;g2=ready/");
}

TEST_F(GenerationSwitchTest, SwitchReplacesTheEnterprisesRowsAndRetiresThePreviousGeneration) {
  auto switched = switch_g2(next_revisions(), {"enterprise/artifacts/keep/1", "enterprise/staging/g2"});
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ(*switched, "g1");
  EXPECT_EQ(generations(), "g1=retiring/;g2=current/");
  EXPECT_EQ(text("SELECT committed_at FROM enterprise_sync_generations WHERE id='g2'"), "2026-02-02T00:00:00Z");
  // Demotion leaves the commit time of g1 alone; only the new current generation is stamped.
  EXPECT_EQ(text("SELECT committed_at FROM enterprise_sync_generations WHERE id='g1'"), "2026-01-01T00:00:01Z");
  // "old" left the manifest; "mine" was published here; "keep" keeps its
  // first installation time and loses its error.
  EXPECT_EQ(artifacts(),
            "keep=E/g2/installed/2/2025-05-05T00:00:00Z/2026-02-02T00:00:00Z/-;"
            "mine=E/-/published/1/2025-01-01T00:00:00Z/2025-01-01T00:00:00Z/-;"
            "new=E/g2/installed/1/2026-02-02T00:00:00Z/2026-02-02T00:00:00Z/-;"
            "theirs=F/-/installed/1/2025-01-01T00:00:00Z/2025-01-01T00:00:00Z/-");
  EXPECT_EQ(text("SELECT manifest_json || '/' || local_id FROM enterprise_artifacts WHERE artifact_id='keep'"),
            "{\"v\":2}/keep-skill");
  // The staged row of "keep" now carries the descriptor and path handed to the switch, while "new"
  // matches what was staged.
  EXPECT_EQ(text("SELECT group_concat(artifact_id || '=' || generation_id || '/' || descriptor_json || '/' || "
                 "COALESCE(immutable_relative_path, '-'), ';') FROM (SELECT * FROM enterprise_artifact_revisions "
                 "ORDER BY artifact_id)"),
            "keep=g2/{\"v\":2}/enterprise/artifacts/keep/2;new=g2/{\"a\":1}/-");
  // The switch only queues the removals: each path becomes a pending job with the given time as
  // its available_at.
  EXPECT_EQ(text("SELECT group_concat(operation || ' ' || relative_path || ' ' || state || ' ' || available_at, ';') "
                 "FROM (SELECT * FROM file_jobs ORDER BY relative_path)"),
            "retire_revision enterprise/artifacts/keep/1 pending 1800000000;"
            "retire_revision enterprise/staging/g2 pending 1800000000");
  EXPECT_EQ(text("SELECT generation_id || '/' || supported FROM enterprise_file_access_state WHERE enterprise_id='E'"),
            "g2/0");

  // Switching it again writes nothing; the next one demotes it.
  const std::string after = fingerprint();
  // g2 is already current, so the result is empty and even the newly passed path is not queued.
  auto again = switch_g2(next_revisions(), {"enterprise/x"});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(fingerprint(), after);

  add_generation("g3", "E", "K3", "ready");
  // With no revisions, every row E received through g2 goes, while the locally published "mine"
  // and the other enterprise's "theirs" remain.
  auto third = switch_g2({}, {}, "g3");
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(*third, "g2");
  EXPECT_EQ(generations(), "g1=retiring/;g2=retiring/;g3=current/");
  EXPECT_EQ(text("SELECT group_concat(artifact_id, ',') FROM (SELECT * FROM enterprise_artifacts ORDER BY 1)"),
            "mine,theirs");
}

TEST_F(GenerationSwitchTest, ASecondRowForOneLocalObjectFailsTheWholeSwitch) {
  // "mine" survives a switch because it was published here, so giving it the local object that
  // "keep" is about to claim makes the two rows collide.
  exec("UPDATE enterprise_artifacts SET local_kind='skill', local_id='keep-skill' WHERE artifact_id='mine'");
  const std::string before = fingerprint();
  auto switched = switch_g2(next_revisions());
  ASSERT_FALSE(switched.has_value());
  EXPECT_NE(switched.error().find("UNIQUE constraint failed"), std::string::npos) << switched.error();
  EXPECT_EQ(fingerprint(), before);
}

}  // namespace
}  // namespace morvane::enterprise
