/*
 * Checks how a process board received from the enterprise is fitted to this desktop: references to
 * enterprise models, MCP servers and skills are replaced by local ids, which are looked up in the
 * database. The fixture seeds those rows, board_with and agent build a board around one agent
 * node, and settings_after returns that node's settings after mapping. A reference that finds no
 * local id stays as it is instead of failing, while an unreadable board or one with local file
 * bindings is refused. The last test covers the separate question of whether this desktop is the
 * publisher of a process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "enterprise/process_install_mapping.hpp"
#include "enterprise_db_fixture.hpp"

namespace morvane::enterprise::process_install_mapping_test {
namespace {

using nlohmann::json;

// Start, one agent node with `settings`, Stop.
json board_with(const json& settings) {
  // The node goes between Start and Stop and so has index 1, which settings_after relies on.
  json node = {{"id", "n1"}, {"type", "process"}, {"label", "N"}, {"x", 0}, {"y", 0}, {"processSettings", settings}};
  return {{"nodes",
           json::array({{{"id", "s"}, {"type", "terminal"}, {"label", "Start"}, {"x", 0}, {"y", 0}}, node,
                        {{"id", "t"}, {"type", "terminal"}, {"label", "Stop"}, {"x", 0}, {"y", 0}}})},
          {"edges", json::array()}};
}

// The arguments are whole reference texts, prefix included. a2aConfig is left without items, so
// the mapping also has to cope with a list that is not there.
json agent(const json& model, const json& mcp, const json& skills) {
  return {{"description", "Do it"},
          {"modelEndpointId", model},
          {"mcpConfig", {{"mode", "blacklist"}, {"items", mcp}}},
          {"skillConfig", {{"mode", "whitelist"}, {"items", skills}}},
          {"a2aConfig", {{"mode", "blacklist"}}}};
}

class ProcessInstallMappingTest : public testing::EnterpriseDbTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because the inserts below need its database.
    EnterpriseDbTest::SetUp();
    // Each row stands for one lookup result: A and K have a local id of their own, X has a local
    // id equal to its enterprise form, N is known but has no local id, and the last row has an
    // empty artifact id.
    exec("INSERT INTO enterprise_artifacts (artifact_id,enterprise_id,kind,revision,name,local_kind,local_id,"
         "manifest_json,status,updated_at) VALUES "
         "('A','e','mcp_binary','1','a','mcp','srv1','{}','installed','t'),"
         "('X','e','mcp_binary','1','x','mcp','enterprise-mcp-X','{}','installed','t'),"
         "('K','e','skill','1','k','skill','team-notes','{}','installed','t'),"
         "('N','e','skill','1','n','skill',NULL,'{}','installed','t'),"
         "('','e','skill','1','empty','skill','blank-id','{}','installed','t')");
    // The endpoint is found through managed_resource_id 'M', and its own id 'ep-org' is what ends
    // up in the board. No artifact row exists for M.
    exec("INSERT INTO model_endpoints (id,name,provider,enabled,managed_by,managed_resource_id,locked,created_at,"
         "updated_at) VALUES ('ep-org','Org','openai',1,'enterprise','M',1,'t','t')");
  }
  // After a failed mapping this returns null instead of dereferencing, so the test reports the
  // error and carries on.
  json settings_after(const json& settings) {
    auto mapped = map_process_for_install(db(), board_with(settings));
    EXPECT_TRUE(mapped.has_value()) << mapped.error();
    return mapped ? (*mapped)["nodes"][1]["processSettings"] : json();
  }
};

TEST_F(ProcessInstallMappingTest, EnterpriseReferencesBecomeLocalIdsAndOthersStay) {
  struct Case {
    json model, mcp, skills;
    json model_after, mcp_after, skills_after;
  };
  // In the first row "enterprise-model-M" loses its prefix, M finds the endpoint, and ep-org is
  // written. "mcp:enterprise-mcp-A" finds A and becomes "mcp:srv1"; the "mcp:" part stays and only
  // the id behind it changes. "skill:N" does find a row, but its local id is NULL, so the
  // reference is kept. In the last row the model reference finds a skill's row and takes over its
  // local id.
  const std::vector<Case> cases = {
      {"enterprise-model-M", {"mcp:enterprise-mcp-A", "mcp:enterprise-mcp-X"}, {"skill:K", "skill:N"},
       "ep-org", {"mcp:srv1", "mcp:enterprise-mcp-X"}, {"skill:team-notes", "skill:N"}},
      // No artifact: the references keep their enterprise form.
      {"enterprise-model-Q", {"mcp:enterprise-mcp-Q"}, {"skill:Q"},
       "enterprise-model-Q", {"mcp:enterprise-mcp-Q"}, {"skill:Q"}},
      // Prefixes are exact: a blank before or capitals leave the text alone.
      {"Enterprise-model-M", {" mcp:enterprise-mcp-A", "MCP:enterprise-mcp-A", "internal:web"}, {"Skill:K", " skill:K"},
       "Enterprise-model-M", {" mcp:enterprise-mcp-A", "MCP:enterprise-mcp-A", "internal:web"}, {"Skill:K", " skill:K"}},
      // The empty artifact id is looked up like any other, whatever the
      // kind of the artifact it finds.
      {"enterprise-model-", json::array(), {"skill:"}, "blank-id", json::array(), {"skill:blank-id"}},
  };
  for (const auto& c : cases) {
    const json after = settings_after(agent(c.model, c.mcp, c.skills));
    EXPECT_EQ(after["modelEndpointId"], c.model_after) << c.model;
    EXPECT_EQ(after["mcpConfig"]["items"], c.mcp_after) << c.model;
    EXPECT_EQ(after["skillConfig"]["items"], c.skills_after) << c.model;
    // Only the items are rewritten. The mode decides what the list means, so it must come through
    // unchanged.
    EXPECT_EQ(after["mcpConfig"]["mode"], "blacklist");
  }
}

TEST_F(ProcessInstallMappingTest, BoardsThatCannotBeSharedAreRefused) {
  // The node's type is a number, so the board cannot be read at all, which gives a different error
  // from a readable board that may not be shared.
  json not_a_board = {{"nodes", json::array({{{"id", "n"}, {"type", 5}}})}};
  auto refused = map_process_for_install(db(), not_a_board);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Enterprise process snapshot is invalid: ")) << refused.error();

  json bound = agent("enterprise-model-M", json::array(), json::array());
  // The one difference from a board that maps well is this file entry, so the refusal can only
  // come from the binding. Read-only access is already enough.
  bound["fileAccess"] = {{"version", 1},
                         {"entries", json::array({{{"id", "f"}, {"path", "/srv/a"}, {"kind", "file"}, {"access", "read_only"}}})}};
  EXPECT_EQ(map_process_for_install(db(), board_with(bound)).error(),
            "Processes with local file/folder bindings cannot be shared through Enterprise. Remove the bindings, "
            "including those in subprocesses, before publishing.");

  // Without nodes there is nothing to rewrite, and the board still passes.
  EXPECT_EQ(*map_process_for_install(db(), json::object()), json::object());
}

TEST_F(ProcessInstallMappingTest, OnlyAnUnarchivedProcessThisDesktopPublishedIsItsPublishers) {
  // p1 meets every condition. p2 differs by being archived and p3 by being managed as
  // 'enterprise', that is, installed and not published here. Both are asked for with their own
  // resource id, so that id cannot be the reason for the refusal.
  exec("INSERT INTO processes (id,title,draft_json,archived,managed_by,managed_resource_id,created_at,updated_at) VALUES "
       "('p1','T','{}',0,'enterprise_publisher','P','t','t'),('p2','T','{}',1,'enterprise_publisher','P2','t','t'),"
       "('p3','T','{}',0,'enterprise','P3','t','t')");
  EXPECT_TRUE(*is_process_publisher(db(), "p1", "P"));
  EXPECT_FALSE(*is_process_publisher(db(), "p1", "other"));
  EXPECT_FALSE(*is_process_publisher(db(), "p2", "P2"));
  EXPECT_FALSE(*is_process_publisher(db(), "p3", "P3"));
  // An unknown process is an ordinary "no" and not an error, since the result is dereferenced
  // here.
  EXPECT_FALSE(*is_process_publisher(db(), "none", "P"));
}

}  // namespace
}  // namespace morvane::enterprise::process_install_mapping_test
