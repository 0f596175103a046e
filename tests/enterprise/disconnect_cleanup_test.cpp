/*
 * Runs the local half of an enterprise disconnect against a real database and reads the outcome
 * back with SQL. The fixture seeds an active connection with artifacts, processes and generations
 * in different states, and each test then calls the step and checks what was deleted, kept,
 * retired or handed back. The call takes its timestamp and files root as arguments, so results can
 * be compared exactly. One test goes through the whole service instead, to check the agent
 * runtime's memory, and the last one checks the path comparison on plain strings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/db_facade.hpp"
#include "enterprise/disconnect_cleanup.hpp"
#include "enterprise_test_support.hpp"

namespace morvane::enterprise {
namespace {

namespace fs = std::filesystem;

class DisconnectCleanup : public testing::ServiceFixture {
 protected:
  // Runs the whole script in one write transaction, so a failing statement leaves none of it
  // behind. The ASSERT returns from this helper only: the calling test goes on after a failure.
  void exec(const std::string& sql) {
    auto done = db::db_write(*db_, "test.write", "test", [&](db::Transaction& tx) -> std::expected<void, std::string> {
      if (auto ran = tx.execute(sql); !ran) return std::unexpected(ran.error().message);
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  // Reads a single value. A failed query is recorded as a test failure and gives an empty string,
  // so the caller's comparison still runs.
  std::string text(const std::string& sql) {
    auto value = db::db_read(*db_, "test.read", "test", [&](db::Transaction& tx) -> std::expected<std::string, std::string> {
      auto t = tx.query_text(sql);
      if (!t) return std::unexpected(t.error().message);
      return *t;
    });
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("");
  }
  fs::path files() const { return home_.path() / "files"; }

  // One row of each local kind, an endpoint choice to make and generations
  // in every state.
  void seed() {
    // Of the three skill folders only this one is both below files() and held by an 'installed'
    // artifact. The second belongs to a 'published' artifact, and the third lies beside the files
    // root.
    const std::string managed = (files() / "skills" / "s").string();
    const std::string published = (files() / "skills" / "p").string();
    const std::string outside = (home_.path() / "elsewhere" / "o").string();
    // The text goes through fmt, so '{{}}' becomes the JSON '{}' and the three single '{}' take
    // managed, published and outside in that order. Among the endpoints, M is active and managed,
    // P is a day newer than Q, and Q is locked. Of the managed processes, pr-run and pr-pub have a
    // version and a run, while pr-idle has neither.
    exec(fmt::format(R"sql(
INSERT INTO enterprise_connections (id, enterprise_id, enterprise_name, enterprise_user_id, email, role, status,
  connected_at, sync_status, updated_at) VALUES ('active', 'e1', 'Org', 'u', 'a@x', 'owner', 'active', 't0', 'synced', 't0');
INSERT INTO model_endpoints (id, name, provider, enabled, created_at, updated_at, managed_by, locked) VALUES
  ('M', 'm', 'openai', 1, '2030-01-03', 't', 'enterprise', 1),
  ('P', 'p', 'openai', 1, '2030-01-02', 't', NULL, 0),
  ('Q', 'q', 'openai', 1, '2030-01-01', 't', NULL, 1);
INSERT INTO app_settings (id, active_model_endpoint_id, updated_at) VALUES ('app', 'M', 't0');
INSERT INTO mcp_servers (id, name, transport, stdio_launch_mode, command, args_json, env_json, created_at) VALUES
  ('mcp-1', 'srv', 'stdio', 'command', 'x', '[]', '{{}}', 't');
INSERT INTO a2a_agents (id, name, card_url, created_at, updated_at) VALUES ('ag-1', 'agent', 'https://a/x', 't', 't');
INSERT INTO processes (id, title, draft_json, created_at, updated_at, managed_by, managed_resource_id, locked) VALUES
  ('pr-run', 'r', '{{}}', 't', 't', 'enterprise', 'x1', 1),
  ('pr-idle', 'i', '{{}}', 't', 't', 'enterprise', 'x2', 1),
  ('pr-pub', 'p', '{{}}', 't', 't', 'enterprise_publisher', 'x3', 1);
INSERT INTO process_versions (process_id, version, title, snapshot_json, published_at) VALUES
  ('pr-run', 'v1', 'r', '{{}}', 't'), ('pr-pub', 'v1', 'p', '{{}}', 't');
INSERT INTO process_runs (id, process_id, process_version, status, started_at, updated_at) VALUES
  ('run-1', 'pr-run', 'v1', 'completed', 't', 't'), ('run-2', 'pr-pub', 'v1', 'completed', 't', 't');
INSERT INTO enterprise_sync_generations (id, enterprise_id, manifest_id, status, started_at) VALUES
  ('g-cur', 'e1', 'm1', 'current', 't'), ('g-stg', 'e1', 'm2', 'staging', 't'), ('g-old', 'e1', 'm0', 'failed', 't');
INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, local_id, folder_path,
  manifest_json, status, updated_at) VALUES
  ('a1', 'e1', 'model_endpoint', '1', 'm', 'model_endpoint', 'M', NULL, '{{}}', 'installed', 't'),
  ('a2', 'e1', 'mcp_binary', '1', 's', 'mcp', 'mcp-1', NULL, '{{}}', 'installed', 't'),
  ('a3', 'e1', 'a2a', '1', 'a', 'a2a', 'ag-1', NULL, '{{}}', 'installed', 't'),
  ('a4', 'e1', 'process', '1', 'r', 'process', 'pr-run', NULL, '{{}}', 'installed', 't'),
  ('a5', 'e1', 'process', '1', 'i', 'process', 'pr-idle', NULL, '{{}}', 'installed', 't'),
  ('a6', 'e1', 'process', '1', 'p', 'process', 'pr-pub', NULL, '{{}}', 'published', 't'),
  ('a7', 'e1', 'skill', '1', 's', 'skill', 's', '{}', '{{}}', 'installed', 't'),
  ('a8', 'e1', 'skill', '1', 'p', 'skill', 'p', '{}', '{{}}', 'published', 't'),
  ('a9', 'e1', 'skill', '1', 'o', 'skill', 'o', '{}', '{{}}', 'installed', 't');
INSERT INTO enterprise_file_access_policies VALUES ('e1', 'r1', 'g-cur', '1', 'n', '/srv', 'folder', 1, 'read', 0);
INSERT INTO enterprise_file_access_state VALUES ('e1', 'g-cur', 1, 't');
)sql",
                     managed, published, outside));
  }
};

// Each seeded row stands for one outcome, and all outcomes are checked after a single call,
// because the call handles them together.
TEST_F(DisconnectCleanup, RemovesOrHandsBackWhatTheOrganizationInstalledInOneStep) {
  seed();
  auto owners = run_disconnect_local_state(*db_, "2031-01-01T00:00:00Z", files());
  ASSERT_TRUE(owners.has_value()) << owners.error();
  // The owner types differ from the artifact's local_kind: 'mcp' comes back as "mcp_server" and
  // 'a2a' as "a2a_agent". Processes and skills add no owner.
  EXPECT_THAT(*owners, ::testing::UnorderedElementsAre(SecretOwner{"model_endpoint", "M"},
                                                       SecretOwner{"mcp_server", "mcp-1"},
                                                       SecretOwner{"a2a_agent", "ag-1"}));
  // Only the managed endpoint M goes. Q stays although it is locked, since its managed_by is NULL.
  EXPECT_EQ(text("SELECT group_concat(id) FROM (SELECT id FROM model_endpoints ORDER BY id)"), "P,Q");
  // The locked endpoint wins over the newer one.
  EXPECT_EQ(text("SELECT active_model_endpoint_id || '|' || updated_at FROM app_settings"), "Q|2031-01-01T00:00:00Z");
  // Two counts of one digit are joined as text, so "00" means that both tables are empty.
  EXPECT_EQ(text("SELECT COUNT(*) FROM mcp_servers") + text("SELECT COUNT(*) FROM a2a_agents"), "00");
  // Each entry reads id, archived, locked, then managed_by or '-'. The published process is handed
  // back unlocked and without a manager; pr-run has a completed run and is archived, still locked
  // and managed; pr-idle has no run and is deleted, so it is missing here.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || archived || locked || COALESCE(managed_by, '-'), ' ') FROM "
                 "(SELECT * FROM processes ORDER BY id)"),
            "pr-pub:00- pr-run:11enterprise");
  // One job for three skills: the published folder and the one outside the root get none. The path
  // is stored relative to files().
  EXPECT_EQ(text("SELECT group_concat(operation || ' ' || relative_path) FROM file_jobs"), "retire_revision skills/s");
  EXPECT_EQ(text("SELECT COUNT(*) FROM enterprise_artifacts") + text("SELECT COUNT(*) FROM enterprise_file_access_policies") +
                text("SELECT COUNT(*) FROM enterprise_file_access_state"),
            "000");
  // The staging generation fails with a reason and the current one is retired without one. g-old
  // had already failed and keeps its NULL error, which shows as '-'.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || COALESCE(error, '-'), ' ') FROM "
                 "(SELECT * FROM enterprise_sync_generations ORDER BY id)"),
            "g-cur:retired:- g-old:failed:- g-stg:failed:Enterprise disconnected during synchronization.");
  // Four columns joined without a separator. A NULL disconnected_at would make the whole SQL
  // expression NULL, so this also proves that it was set.
  EXPECT_EQ(text("SELECT status || sync_status || disconnected_at || updated_at FROM enterprise_connections"),
            "disconnecteddisconnected2031-01-01T00:00:00Z2031-01-01T00:00:00Z");
}

// A folder equal to the root has an empty path below it, and the disconnect then fails with the
// file-job path error. The local step must leave the database as it was, including the changes
// that do not concern that skill.
TEST_F(DisconnectCleanup, AFolderThatIsTheRootItselfRollsEverythingBack) {
  seed();
  // a9 was the skill outside the root, which the first test disconnects without a job or an error.
  exec(fmt::format("UPDATE enterprise_artifacts SET folder_path = '{}' WHERE artifact_id = 'a9'", files().string()));
  auto owners = run_disconnect_local_state(*db_, "2031-01-01T00:00:00Z", files());
  ASSERT_FALSE(owners.has_value());
  EXPECT_THAT(owners.error(), ::testing::HasSubstr("File-job path must be a normalized path"));
  // These are the seeded values: nine artifacts, an active connection and three endpoints, M among
  // them.
  EXPECT_EQ(text("SELECT COUNT(*) FROM enterprise_artifacts"), "9");
  EXPECT_EQ(text("SELECT status FROM enterprise_connections"), "active");
  EXPECT_EQ(text("SELECT COUNT(*) FROM model_endpoints"), "3");
}

TEST_F(DisconnectCleanup, TheDisconnectForgetsTheSecretHeadersOfAManagedAgentBeforeItsRowGoes) {
  seed();
  a2a::A2aAgentRecord agent{.id = "ag-1", .name = "agent", .card_url = "https://a/x"};
  agent.resolved_headers = {{"Authorization", "Bearer agent-Zq-secret"}};
  // The agent is put into the runtime by hand, with the mark read just before. The non-null check
  // makes the later nullptr meaningful: it has to come from the disconnect.
  const auto& runtime = service().a2a.runtime;
  runtime.keep_loaded_agent(agent, runtime.loaded_agents_mark());
  ASSERT_NE(runtime.loaded_agent("ag-1"), nullptr);

  auto left = service().disconnect();
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_FALSE(left->connected);
  EXPECT_EQ(runtime.loaded_agent("ag-1"), nullptr);
  EXPECT_EQ(text("SELECT COUNT(*) FROM a2a_agents"), "0");
}

// An empty result and no result differ: "" means the path is the root itself, nullopt that it is
// not below the root. A trailing slash on either side changes nothing.
TEST(PathBelowRoot, ComparesWholeComponents) {
  EXPECT_EQ(path_below_root("/d/files/skills/s", "/d/files"), "skills/s");
  EXPECT_EQ(path_below_root("/d/files/skills/s/", "/d/files/"), "skills/s");
  EXPECT_EQ(path_below_root("/d/files", "/d/files/"), "");
  // The first path shares the root's characters but not its last component, the second climbs out
  // through "..", the third is relative and the fourth is the root's parent.
  for (const char* outside : {"/d/files2/skills", "/d/files/../x", "files/x", "/d"})
    EXPECT_EQ(path_below_root(outside, "/d/files"), std::nullopt) << outside;
}

}  // namespace
}  // namespace morvane::enterprise
