/*
 * Checks which states the generation store accepts for beginning, moving, failing and staging a
 * generation, and what each operation writes. The tests put rows straight into the state they
 * need, call the store, and compare the resulting columns or a fingerprint taken before and after.
 * Refusals come back as error text in the result, and the wording is part of what is checked. The
 * last test covers the free functions that look across all enterprises at start-up.
 */
#include <gtest/gtest.h>

#include <string>

#include "enterprise_db_fixture.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::enterprise {
namespace {

class GenerationStoreTest : public testing::EnterpriseDbTest {};

TEST_F(GenerationStoreTest, BlankIdsAreRefusedBeforeAnyTransaction) {
  // With the kernel gone, any submitted operation would answer differently.
  const db::DbHandle stopped;
  const EnterpriseGenerationStore store{stopped};
  // Blank means more than empty: spaces, tabs, line breaks and the no-break space U+00A0 count
  // too, and either id being blank is enough for a refusal.
  for (const auto& [enterprise, manifest] :
       std::vector<std::pair<std::string, std::string>>{{" \t", "k"}, {"e", "\n\u00a0"}, {"", "k"}}) {
    auto begun = store.begin(enterprise, manifest, "2026-02-01T00:00:00Z");
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), kGenerationIdsEmpty);
  }
  // The counterpart to the loop: valid ids pass the check and reach the stopped handle, so the
  // error must be a different one. Without it, a store that always gave the blank-id error would
  // pass.
  auto submitted = store.begin("e", "k", "t");
  ASSERT_FALSE(submitted.has_value());
  EXPECT_NE(submitted.error(), kGenerationIdsEmpty);
}

TEST_F(GenerationStoreTest, BeginCreatesThenReturnsTheActiveGenerationAndRefusesAnotherManifest) {
  auto first = store().begin("E", "K1", "2026-02-01T00:00:00Z");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->status, "planning");
  EXPECT_TRUE(first->id.starts_with("generation-")) << first->id;
  // quote() turns NULL into the text NULL; a bare NULL would make the whole concatenation NULL.
  EXPECT_EQ(text("SELECT started_at || '/' || quote(committed_at) || '/' || quote(error) FROM "
                 "enterprise_sync_generations"),
            "2026-02-01T00:00:00Z/NULL/NULL");

  // A later time is passed on purpose: the existing row must be returned with its original
  // started_at.
  auto again = store().begin("E", "K1", "2026-03-01T00:00:00Z");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(text("SELECT started_at FROM enterprise_sync_generations"), "2026-02-01T00:00:00Z");

  // A failed generation of the other manifest does not open the slot.
  add_generation("g-k2", "E", "K2", "failed", "old");
  // Taken after the failed row is added, so that only a write by the refused call can change it.
  const std::string before = fingerprint();
  // K2 has a failed row that could be restarted on its own, but K1 is still in planning and blocks
  // every other manifest of E.
  auto other = store().begin("E", "K2", "2026-03-01T00:00:00Z");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "conflict.sync_in_progress: enterprise 'E' is already syncing manifest 'K1'.");
  EXPECT_EQ(fingerprint(), before);

  // Another enterprise is not held back, and letter case makes another manifest.
  auto elsewhere = store().begin("F", "K2", "t");
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error();
  // If case were ignored, this would match K1 and return its generation instead of an error.
  auto cased = store().begin("E", "k1", "t");
  ASSERT_FALSE(cased.has_value());
}

TEST_F(GenerationStoreTest, BeginRestartsFailedAndRetiredGenerationsUnderTheirIds) {
  // The values follow the column order: id, enterprise, manifest, status, started_at,
  // committed_at, error. Both rows carry a commit time, and g1 an error, so that the restart has
  // something to clear.
  exec("INSERT INTO enterprise_sync_generations VALUES ('g1','E','K1','failed','2025-01-01T00:00:00Z',"
       "'2025-01-02T00:00:00Z','boom')");
  exec("INSERT INTO enterprise_sync_generations VALUES ('g2','F','K1','retired','2025-01-01T00:00:00Z',"
       "'2025-01-02T00:00:00Z',NULL)");
  for (const auto& [enterprise, id] : std::vector<std::pair<std::string, std::string>>{{"E", "g1"}, {"F", "g2"}}) {
    auto begun = store().begin(enterprise, "K1", "2026-02-01T00:00:00Z");
    ASSERT_TRUE(begun.has_value()) << begun.error();
    // A restart reuses the old row, so the id stays while the status returns to planning, the
    // start time is replaced, and the commit time and error go back to NULL.
    EXPECT_EQ(*begun, (EnterpriseGeneration{id, enterprise, "K1", "planning"}));
    EXPECT_EQ(text("SELECT status || '/' || started_at || '/' || quote(committed_at) || '/' || quote(error) FROM "
                   "enterprise_sync_generations WHERE id='" + id + "'"),
              "planning/2026-02-01T00:00:00Z/NULL/NULL");
  }
}

TEST_F(GenerationStoreTest, BeginHandsBackCurrentAndRetiringGenerationsUntouched) {
  add_generation("g1", "E", "K1", "current");
  add_generation("g2", "E", "K2", "retiring");
  for (const auto& [manifest, status] : std::vector<std::pair<std::string, std::string>>{{"K1", "current"},
                                                                                          {"K2", "retiring"}}) {
    auto begun = store().begin("E", manifest, "2026-02-01T00:00:00Z");
    ASSERT_TRUE(begun.has_value()) << begun.error();
    EXPECT_EQ(begun->status, status);
  }
  // No row took over the new start time, so neither generation was restarted.
  EXPECT_EQ(count("SELECT count(*) FROM enterprise_sync_generations WHERE started_at='2026-02-01T00:00:00Z'"), 0);
}

TEST_F(GenerationStoreTest, TransitionsFollowTheTableOfMovesAsCompareAndSet) {
  add_generation("g1", "E", "K1", "ready");
  struct Refused {
    std::string from, to;
  };
  const db::DbHandle stopped;
  // Each pair breaks the table differently: becoming current is left to the switch, a state cannot
  // move to itself, planning cannot skip staging, a failed generation restarts only through begin,
  // and state names are case-sensitive.
  for (const Refused& move : std::vector<Refused>{{"ready", "current"},
                                                  {"staging", "staging"},
                                                  {"planning", "ready"},
                                                  {"failed", "planning"},
                                                  {"Ready", "failed"}}) {
    // No database work: the stopped handle is never reached.
    auto moved = EnterpriseGenerationStore{stopped}.transition("g1", move.from, move.to);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), "Invalid enterprise generation transition '" + move.from + "' -> '" + move.to + "'.");
  }
  EXPECT_EQ(generations(), "g1=ready/");

  add_generation("g2", "F", "K1", "staging");
  // The move itself is allowed, but g2 is already staging, so the comparison with the expected
  // state fails and nothing is set.
  auto wrong = store().transition("g2", "planning", "staging");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "Enterprise generation 'g2' is not in expected state 'planning'.");
  // An unknown id gets the same wording as a wrong state, so the error does not tell the two
  // apart.
  auto missing = store().transition("nope", "planning", "staging");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Enterprise generation 'nope' is not in expected state 'planning'.");

  // Only the status changes; the start time and the empty error column stay as they were.
  ASSERT_TRUE(store().transition("g2", "staging", "ready").has_value());
  EXPECT_EQ(text("SELECT status || '/' || started_at || '/' || quote(error) FROM enterprise_sync_generations WHERE "
                 "id='g2'"),
            "ready/2026-01-01T00:00:00Z/NULL");
}

TEST_F(GenerationStoreTest, FailKeepsTheFirstErrorAndRefusesFinishedGenerations) {
  add_generation("g1", "E", "K1", "staging");
  ASSERT_TRUE(store().fail("g1", "first").has_value());
  // A failed generation is no longer active, so a second failure is refused and the first reason
  // survives.
  auto second = store().fail("g1", "later");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Enterprise generation 'g1' cannot fail from its current state.");
  EXPECT_EQ(generations(), "g1=failed/first");

  // An empty reason is kept as empty text.
  add_generation("g2", "F", "K1", "ready");
  ASSERT_TRUE(store().fail("g2", "").has_value());
  // quote() separates empty text, shown as '', from a missing value, shown as NULL.
  EXPECT_EQ(text("SELECT quote(error) FROM enterprise_sync_generations WHERE id='g2'"), "''");

  // A current generation is in use and cannot be failed afterwards.
  add_generation("g3", "G", "K1", "current");
  auto current = store().fail("g3", "x");
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error(), "Enterprise generation 'g3' cannot fail from its current state.");
}

TEST_F(GenerationStoreTest, StageRevisionsKeepsTheFirstRowOfARevisionAndRollsBackABadCall) {
  add_generation("g-plan", "E", "K0", "failed");
  exec("UPDATE enterprise_sync_generations SET status='planning' WHERE id='g-plan'");
  auto planning = store().stage_revisions("g-plan", "E", {revision("a", "1")}, "t");
  ASSERT_FALSE(planning.has_value());
  EXPECT_EQ(planning.error(), "Enterprise generation 'g-plan' is not staging.");
  // Puts g-plan back to failed before g1 arrives, so E does not have two generations in progress.
  exec("UPDATE enterprise_sync_generations SET status='failed' WHERE id='g-plan'");

  add_generation("g1", "E", "K1", "staging");
  // The generation is staging but belongs to E. The check applies even to an empty list, and a
  // foreign enterprise reads the same as a wrong state.
  auto other_enterprise = store().stage_revisions("g1", "F", {}, "t");
  ASSERT_FALSE(other_enterprise.has_value());
  EXPECT_EQ(other_enterprise.error(), "Enterprise generation 'g1' is not staging.");

  auto first = revision("a", "1", "{\"first\":true}");
  first.immutable_relative_path = "enterprise/artifacts/a";
  // Same artifact and revision as the first entry, with another descriptor and a hash. The call
  // still succeeds; the duplicate is dropped whole, which is why the stored hash of "a" stays NULL
  // instead of becoming "ff".
  auto duplicate = revision("a", "1", "{\"second\":true}");
  duplicate.content_sha256 = "ff";
  ASSERT_TRUE(store().stage_revisions("g1", "E", {first, duplicate, revision("b", "1")}, "2026-02-01T00:00:00Z"));
  EXPECT_EQ(text("SELECT group_concat(artifact_id || '/' || descriptor_json || '/' || quote(immutable_relative_path) "
                 "|| '/' || quote(content_sha256) || '/' || created_at, ';') FROM (SELECT * FROM "
                 "enterprise_artifact_revisions ORDER BY artifact_id)"),
            "a/{\"first\":true}/'enterprise/artifacts/a'/NULL/2026-02-01T00:00:00Z;"
            "b/{\"a\":1}/NULL/NULL/2026-02-01T00:00:00Z");
  const std::string id_form = "^enterprise-revision-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+$";
  for (const std::string& id : {text("SELECT id FROM enterprise_artifact_revisions WHERE artifact_id='a'"),
                                text("SELECT id FROM enterprise_artifact_revisions WHERE artifact_id='b'")}) {
    EXPECT_TRUE(morvane::testing::whole_match(id, id_form)) << id;
  }

  // A bad third descriptor leaves no row of the call.
  auto bad = store().stage_revisions("g1", "E", {revision("c", "1"), revision("d", "1"), revision("e", "1", "{")}, "t");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("CHECK constraint failed"), std::string::npos) << bad.error();
  EXPECT_EQ(count("SELECT count(*) FROM enterprise_artifact_revisions"), 2);
}

TEST_F(GenerationStoreTest, StartUpOperationsFailOnlyActiveGenerations) {
  add_generation("g1", "E", "K1", "current");
  add_generation("g2", "E", "K2", "staging");
  add_generation("g3", "E", "K3", "retiring");
  add_generation("g4", "F", "K1", "current");
  add_generation("g5", "F", "K2", "failed", "earlier");
  add_generation("g6", "G", "K1", "ready");
  auto ids = load_current_generation_ids(db());
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"g1", "g4"}));
  // Despite the function's name, the row it finds is the one whose status is "retiring".
  auto retired = load_retired_generation_ids(db());
  ASSERT_TRUE(retired.has_value()) << retired.error();
  EXPECT_EQ(*retired, (std::unordered_set<std::string>{"g3"}));
  auto failed = fail_abandoned_generations(db(), kRecoveredOnStartup);
  ASSERT_TRUE(failed.has_value()) << failed.error();
  // Only g2 (staging) and g6 (ready) were in progress. Current and retiring rows stay as they are,
  // and g5 keeps its earlier error.
  EXPECT_EQ(*failed, 2u);
  const std::string recovered(kRecoveredOnStartup);
  EXPECT_EQ(generations(), "g1=current/;g2=failed/" + recovered + ";g3=retiring/;g4=current/;g5=failed/earlier;g6=failed/" +
                               recovered);
  // A repeated run finds nothing active and must not count or rewrite the rows it failed before.
  auto again = fail_abandoned_generations(db(), kRecoveredOnStartup);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
}

}  // namespace
}  // namespace morvane::enterprise
