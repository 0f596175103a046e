// Processes the organization distributes, through `morvane --headless`:
// their enterprise references rewritten to this desktop's ids, checked by
// their snapshot checksum and the sharing rules, installed locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/process_program.hpp"
#include "enterprise/publish_checksum.hpp"
#include "enterprise_program.hpp"
#include "install_test_support.hpp"

namespace morvane::enterprise::install_process_headless_test {
namespace {

using app::testing::TempFolder;
using app::testing::read_beside;
using app::testing::processes::ProcessProgram;
using app::testing::processes::board;
using app::testing::processes::edge;
using app::testing::processes::process_node;
using namespace enterprise::testing;
using nlohmann::json;

// Start, one agent node with the given capability references, Stop.
json referencing_board(const std::string& model, const json& mcp_items, const json& skill_items) {
  // The "unknownMember" entry is there to show that rewriting the references leaves members it
  // doesn't know untouched.
  return board({process_node("n1", {{"modelEndpointId", model},
                                    {"mcpConfig", {{"mode", "whitelist"}, {"items", mcp_items}}},
                                    {"skillConfig", {{"mode", "whitelist"}, {"items", skill_items}}},
                                    {"unknownMember", {{"kept", true}}}})},
               {edge("e1", "terminal-start", "n1"), edge("e2", "n1", "terminal-stop")});
}

json process_item(const std::string& id, const std::string& name, const json& snapshot) {
  return {{"id", id}, {"kind", "process"}, {"name", name}, {"revision", "1"}, {"snapshot_json", snapshot}};
}

class InstallProcessHeadless : public ::testing::Test {
 protected:
  std::string sql(const std::string& query) { return read_beside(home_, query); }
  TempFolder home_;
  Organization org_;
};

TEST_F(InstallProcessHeadless, ReferencesBecomeLocalIdsAndTheProcessRunsLocked) {
  ProcessProgram program(home_, org_.env());
  connect_to_organization(program);
  // A is synced first so that its rows exist; the SQL below then gives them another local id. That
  // forces the later rewrite to look the id up instead of deriving it from the artifact id.
  const json server = {{"id", "A"},     {"kind", "mcp_http"}, {"name", "Org search"},
                       {"revision", "1"}, {"url", "https://127.0.0.1:9/mcp"}, {"enabled", false}};
  org_.publish(json::array({server}));
  ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  // A was installed earlier under another id, and the endpoint of resource
  // M has no artifact row of its own.
  sqlite_exec(home_,
              ".timeout 5000\n"
              "UPDATE mcp_servers SET id='srv1' WHERE id='enterprise-mcp-A';\n"
              "UPDATE enterprise_artifacts SET local_id='srv1' WHERE artifact_id='A';\n"
              "INSERT INTO model_endpoints (id,name,provider,protocol,model,enabled,managed_by,managed_resource_id,"
              "locked,created_at,updated_at) VALUES ('ep-org','Org','openai','openai_responses','gpt-5-mini',1,"
              "'enterprise','M',1,'t','t');\n");

  // Only the model and the first MCP item should change. "internal:web" names no enterprise
  // artifact, and the references "skill:K" and "skill:" are expected back as they were sent.
  const json sent = referencing_board("enterprise-model-M", {"mcp:enterprise-mcp-A", "internal:web"},
                                      {"skill:K", "skill:"});
  json item = process_item("P", "Org flow", sent);
  // Called without an expected value, the function yields the checksum it computed. It is taken
  // over the snapshot as sent, so the check has to happen before the ids are rewritten, and the
  // upper case shows that hex case is ignored.
  item["snapshot_sha256"] = upper(*verify_process_snapshot_checksum(sent, std::nullopt));
  // The server is published again beside the process, because an artifact missing from the
  // manifest would be retired and its reference could not be resolved.
  org_.publish(json::array({server, item}));
  const json synced = program.value("sync_enterprise_artifacts");
  ASSERT_EQ(synced["status"], "synced") << synced;

  json expected = sent;
  // The node n1 is at index 1 of the board's nodes. The reference makes the two assignments below
  // change the expected board itself.
  auto& settings = expected["nodes"][1]["processSettings"];
  settings["modelEndpointId"] = "ep-org";
  settings["mcpConfig"]["items"][0] = "mcp:srv1";
  EXPECT_EQ(json::parse(sql("SELECT snapshot_json FROM process_versions WHERE process_id='enterprise-process-P'")),
            expected);
  EXPECT_EQ(sql("SELECT managed_by || ':' || managed_resource_id || ':' || locked FROM processes "
                "WHERE id='enterprise-process-P'"),
            "enterprise:P:1");
  const std::string stored = sql("SELECT snapshot_json FROM process_versions WHERE process_id='enterprise-process-P'");
  // The comparison of parsed JSON above would accept another spacing or member order. This one
  // compares the text, which matters because the recorded digest is taken over these exact bytes
  // and not over the snapshot the organization sent.
  EXPECT_EQ(stored, expected.dump());
  EXPECT_EQ(sql("SELECT json_extract(manifest_json, '$.installed_content_sha256') FROM enterprise_artifacts "
                "WHERE artifact_id='P'"),
            sha256_hex(stored));

  const std::string thread = program.new_conversation();
  // Being locked must not keep the process from being started. The test checks that the run is
  // accepted and names the right process, and doesn't wait for it to finish.
  const json started = program.ask(
      "start_process_run", {{"input", {{"workspaceThreadId", thread}, {"processId", "enterprise-process-P"}}}});
  ASSERT_EQ(started["ok"], true) << started;
  EXPECT_EQ(started["value"]["run"]["processId"], "enterprise-process-P");
  program.stop();
}

TEST_F(InstallProcessHeadless, AChangedSnapshotOrALocalFileBindingIsRefused) {
  ProcessProgram program(home_, org_.env());
  connect_to_organization(program);
  const json plain = board({}, {edge("e1", "terminal-start", "terminal-stop")});
  json changed = process_item("P", "Org flow", plain);
  // A correctly computed checksum, but of a board without the edge. The refusal therefore comes
  // from comparing it with the content and not from a malformed value.
  changed["snapshot_sha256"] = *verify_process_snapshot_checksum(board({}, {}), std::nullopt);
  // This item carries no snapshot checksum, so the file binding added next is what gets it
  // refused.
  json bound = referencing_board("enterprise-model-M", json::array({"internal:web"}), json::array({"skill:K"}));
  bound["nodes"][1]["processSettings"]["fileAccess"] = {
      {"version", 1},
      {"entries", json::array({{{"id", "f"}, {"path", "/srv/data"}, {"kind", "folder"}, {"access", "read_only"}}})}};
  const std::vector<std::pair<json, std::string>> cases = {
      {changed, "Enterprise process 'Org flow' snapshot checksum did not match"},
      {process_item("P", "Org flow", bound),
       "Processes with local file/folder bindings cannot be shared through Enterprise. Remove the bindings, including "
       "those in subprocesses, before publishing."},
  };
  for (const auto& [item, error] : cases) {
    org_.publish(json::array({item}));
    EXPECT_EQ(program.ask("sync_enterprise_artifacts")["error"], error);
    // Counted after each case: a refused process must leave no row behind, not even a partly
    // installed one.
    EXPECT_EQ(sql("SELECT count(*) FROM processes"), "0");
  }
  program.stop();
}

}  // namespace
}  // namespace morvane::enterprise::install_process_headless_test
