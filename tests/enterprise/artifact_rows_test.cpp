/*
 * Checks the functions that read installed enterprise artifacts and managed models from the
 * database. The test inserts rows directly with SQL, including ones with null columns and another
 * enterprise, and then compares both lists and the two lookups by id with what those rows hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise {
namespace {

class ArtifactRowsTest : public testing::EnterpriseDbTest {};

TEST_F(ArtifactRowsTest, ListsAndLookupsReadTheInstalledRows) {
  add_generation("g1", "E", "K1", "current");
  // Of the three artifacts only b has a revision row, so b alone gets a relative path in the
  // states below.
  exec("INSERT INTO enterprise_artifact_revisions (id, enterprise_id, generation_id, artifact_id, kind, revision, "
       "immutable_relative_path, descriptor_json, created_at) VALUES ('r1', 'E', 'g1', 'b', 'mcp_binary', '2', "
       "'enterprise/artifacts/mcp/b/2', '{}', 't')");
  // The rows go in as b, a, c and are expected back as a, b, c, so the lists cannot simply follow
  // the order of insertion.
  for (const char* row : {"('b','E','g1','mcp_binary','2','B','mcp','enterprise-mcp-b','/f/b','installed','aa')",
                          "('a','E',NULL,'skill','1','A','skill','a-skill',NULL,'published',NULL)",
                          "('c','F','g1','process','1','C',NULL,NULL,NULL,'error',NULL)"}) {
    // The insert goes in front of the closing parenthesis and adds the last two columns, so a row
    // ending in 'aa') becomes one ending in 'aa','{}','t').
    exec(std::string("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, generation_id, kind, revision, "
                     "name, local_kind, local_id, folder_path, status, content_sha256, manifest_json, updated_at) "
                     "VALUES ") +
         std::string(row).insert(std::string(row).size() - 1, ",'{}','t'"));
  }
  exec("INSERT INTO model_endpoints (id, name, provider, created_at, updated_at, managed_by, managed_resource_id) "
       "VALUES ('m-local', 'n', 'p', 't', 't', NULL, 'res'), ('m-ent', 'n', 'p', 't', 't', 'enterprise', 'res2')");

  auto summaries = list_installed_artifact_summaries(db());
  ASSERT_TRUE(summaries.has_value()) << summaries.error();
  EXPECT_EQ(*summaries, (std::vector<InstalledArtifactSummary>{{"a", "skill", "1", std::nullopt, "published"},
                                                               {"b", "mcp_binary", "2", "aa", "installed"},
                                                               {"c", "process", "1", std::nullopt, "error"}}));
  // Artifact c belongs to enterprise F, so it is missing here although the summaries above, which
  // take no enterprise, include it.
  auto states = list_installed_artifacts(db(), "E");
  ASSERT_TRUE(states.has_value()) << states.error();
  EXPECT_EQ(*states,
            (std::vector<InstalledArtifactState>{
                {"a", "skill", "1", "skill", "a-skill", std::nullopt, "published", std::nullopt},
                {"b", "mcp_binary", "2", "mcp", "enterprise-mcp-b", "/f/b", "installed", "enterprise/artifacts/mcp/b/2"}}));

  EXPECT_EQ(artifact_local_id(db(), "b").value(), "enterprise-mcp-b");
  // A row with a null local id and an id without a row give the same answer: a success that holds
  // no value.
  EXPECT_EQ(artifact_local_id(db(), "c").value(), std::nullopt);
  EXPECT_EQ(artifact_local_id(db(), "zz").value(), std::nullopt);
  // The row for "res" exists, but its managed_by is null, so it does not count as a managed model.
  EXPECT_EQ(managed_model_local_id(db(), "res").value(), std::nullopt);
  EXPECT_EQ(managed_model_local_id(db(), "res2").value(), "m-ent");
}

}  // namespace
}  // namespace morvane::enterprise
