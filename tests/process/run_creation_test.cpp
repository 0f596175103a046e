/*
 * Covers the start of a process run against the fixture's database: finding the version to run,
 * inserting the run row and reading back the inputs for a restart. Each test publishes its
 * processes first. Managed processes have a further condition, that the stored snapshot still
 * matches the SHA-256 digest in the artifact's manifest.
 */
#include <gtest/gtest.h>

#include "process/run_creation.hpp"
#include "process_run_fixture.hpp"
#include "utils/sha256.hpp"

namespace morvane::process {
namespace {

using RunCreationTest = testing::ProcessRunTest;

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(RunCreationTest, ResolvesOnlyPublishedVersionsAndManagedBoardsThatMatchTheirReceipt) {
  const std::string snapshot = json::to_json_text(board());
  publish("p", "v1", snapshot);
  // Archiving hides p only from a lookup without a version; asking for v1 by name still finds it
  // below.
  exec("UPDATE processes SET archived = 1 WHERE id = 'p'");
  publish("draft", "v1", snapshot);
  exec("UPDATE processes SET current_published_version = NULL WHERE id = 'draft'");
  // Installed from the organization; the receipt holds the digest in upper case.
  for (const char* id : {"art", "art2"})
    exec(std::string("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, "
                     "manifest_json, status, updated_at) VALUES ('") +
         id + "', 'ent', 'process', '1', 'M', '{\"installed_content_sha256\":\"" + upper(sha256_hex(snapshot)) +
         "\"}', 'installed', 'x')");
  publish("m", "v1", snapshot, ", managed_by, managed_resource_id", ", 'enterprise', 'art'");
  // One trailing space leaves the JSON equal but changes the digest, so it is the stored text that
  // has to match.
  publish("changed", "v1", snapshot + " ", ", managed_by, managed_resource_id", ", 'enterprise', 'art2'");
  // No artifact row has the id gone, so there is no digest to compare with.
  publish("unreceipted", "v1", snapshot, ", managed_by, managed_resource_id", ", 'enterprise', 'gone'");

  EXPECT_EQ(resolve_process_version(db(), "p", std::nullopt).error(), "Process 'p' has no published version");
  EXPECT_EQ(resolve_process_version(db(), "draft", std::nullopt).error(), "Process 'draft' has no published version");
  EXPECT_EQ(resolve_process_version(db(), "p", "v9").error(), "Process version 'p@v9' was not found");
  auto archived = resolve_process_version(db(), "p", "v1");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->snapshot, board());

  // m resolves although its receipt was upper-cased, so letter case in the digest does not count.
  auto managed = resolve_process_version(db(), "m", std::nullopt);
  ASSERT_TRUE(managed) << managed.error();
  EXPECT_EQ(managed->version, "v1");
  EXPECT_EQ(resolve_process_version(db(), "changed", std::nullopt).error(),
            "Conversion error from type Text at index: 4, Managed process snapshot changed after installation.");
  EXPECT_EQ(resolve_process_version(db(), "unreceipted", std::nullopt).error(),
            "Conversion error from type Text at index: 7, Managed process does not have a content-verification "
            "receipt.");
}

TEST_F(RunCreationTest, ANewRunStartsRunningAndATriggerEventStartsOnlyOne) {
  publish_default();
  exec("INSERT INTO trigger_events (id, status, source_kind, created_at) VALUES ('ev', 'claimed', 'test', 'x')");
  ASSERT_TRUE(create("r1", "ev", "2026-01-01T00:00:00Z"));
  // Joining with NULL gives NULL in SQL, so the nullable finished_at goes through COALESCE. The
  // last part is 1 when both times are equal.
  const std::string row =
      "SELECT latest_known_version || '|' || status || '|' || summary || '|' || next_node_id || '|' || "
      "COALESCE(finished_at, 'NULL') || '|' || (started_at = updated_at) FROM process_runs WHERE id = 'r1'";
  EXPECT_EQ(text(row), "v1|running|Starting process|A|NULL|1");

  // The unique trigger_event_id stops a second run for ev. The two checks after it show that the
  // first run stays as it was and no row was added.
  EXPECT_EQ(create("r2", "ev", "2026-02-02T00:00:00Z").error(),
            "UNIQUE constraint failed: process_runs.trigger_event_id");
  EXPECT_EQ(text(row), "v1|running|Starting process|A|NULL|1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_runs"), "1");
}

TEST_F(RunCreationTest, RestartInputIsTheRecordedStartInputs) {
  publish_default();
  ASSERT_TRUE(create("r1"));
  exec("UPDATE process_runs SET checkpoint_json = '{\"outputsByNode\":{\"terminal-start\":{\"a\":[1,{\"b\":2}]}}}'");
  auto input = load_restart_input(db(), "r1");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ((*input)->dump(), R"({"a":[1,{"b":2}]})");
  // An unknown run gives an empty result here, not an error.
  EXPECT_EQ(load_restart_input(db(), "nope").value(), std::nullopt);
}

}  // namespace
}  // namespace morvane::process
