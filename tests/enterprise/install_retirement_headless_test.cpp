// What leaves the organization's manifest leaves the desktop, through
// `morvane --headless`: endpoints and processes are removed or archived,
// the active endpoint re-picked, and a removal that fails is written as
// retirement debt without failing the sync. Endpoint keys of a sync live in
// the keyring only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/process_program.hpp"
#include "enterprise_program.hpp"
#include "install_test_support.hpp"

namespace morvane::enterprise::install_retirement_headless_test {
namespace {

using app::testing::TempFolder;
using app::testing::read_beside;
using app::testing::processes::ProcessProgram;
using app::testing::processes::board;
using app::testing::processes::edge;
using namespace enterprise::testing;
using nlohmann::json;
using ::testing::HasSubstr;

json start_to_stop() { return board({}, {edge("e1", "terminal-start", "terminal-stop")}); }

json process_item(const std::string& id, const std::string& name, const json& snapshot) {
  return {{"id", id}, {"kind", "process"}, {"name", name}, {"revision", "1"}, {"snapshot_json", snapshot}};
}

// Without a key the member is left out entirely, which differs from the blank keys that the
// keyring test passes.
json endpoint_item(const std::string& id, std::optional<std::string> key = std::nullopt) {
  json item = {{"id", id},           {"kind", "model_endpoint"}, {"name", "Org model " + id},
               {"revision", "1"},    {"provider", "openai"},     {"protocol", "openai_responses"},
               {"base_url", "https://127.0.0.1:9/v1"}, {"model", "gpt-5-mini"}};
  if (key) item["api_key"] = *key;
  return item;
}

class RetirementHeadless : public ::testing::Test {
 protected:
  std::string sql(const std::string& query) { return read_beside(home_, query); }

  TempFolder home_;
  Organization org_;
};

TEST_F(RetirementHeadless, WhatLeftTheManifestIsRemovedAndAFailedRemovalIsDebt) {
  ProcessProgram program(home_, org_.env());
  connect_to_organization(program);
  // One artifact for each way of leaving: an endpoint that is in use, a process with a run, a
  // process without one, and a server whose row will already be gone.
  org_.publish(json::array({endpoint_item("M"), process_item("P1", "Run once", start_to_stop()),
                            process_item("P2", "Never run", start_to_stop()),
                            {{"id", "H"},
                             {"kind", "mcp_http"},
                             {"name", "Org search"},
                             {"revision", "1"},
                             {"url", "https://127.0.0.1:9/mcp"},
                             {"enabled", false}}}));
  ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
  EXPECT_EQ(sql("SELECT group_concat(id || ':' || managed_by || ':' || locked, ' ') FROM processes ORDER BY id"),
            "enterprise-process-P1:enterprise:1 enterprise-process-P2:enterprise:1");
  EXPECT_EQ(sql("SELECT managed_by || ':' || managed_resource_id || ':' || protocol FROM model_endpoints"),
            "enterprise:M:openai_responses");
  EXPECT_EQ(sql("SELECT transport || ':' || url || ':' || enabled FROM mcp_servers WHERE id='enterprise-mcp-H'"),
            "url:https://127.0.0.1:9/mcp:0");

  const std::string thread = program.new_conversation();
  const json started = program.value(
      "start_process_run", {{"input", {{"workspaceThreadId", thread}, {"processId", "enterprise-process-P1"}}}});
  // The run has to complete before the retirement, so that P1 has a finished run in its history
  // while P2 has none.
  ASSERT_EQ(program.wait_end(started["run"]["id"])["status"], "completed");

  // The program is still running, so the sqlite shell waits up to 5 seconds for a lock. The ids
  // are picked for their order: "0-off" sorts first but is disabled, which leaves "b-local" ahead
  // of "c-local". Deleting the row of H is what makes its removal fail.
  sqlite_exec(home_,
              ".timeout 5000\n"
              "INSERT INTO model_endpoints (id,name,provider,enabled,created_at,updated_at) VALUES "
              "('0-off','off','openai',0,'t','t'),('b-local','local','openai',1,'t','t'),"
              "('c-local','local','openai',1,'t','t');\n"
              "UPDATE app_settings SET active_model_endpoint_id='enterprise-model-M';\n"
              "DELETE FROM mcp_servers WHERE id='enterprise-mcp-H';\n");
  // Read after the direct edits and just before the sync, so that the difference checked later
  // comes from the retirement alone.
  const std::string revision = sql("SELECT revision FROM settings_sections WHERE section='models'");

  org_.publish(json::array());
  const json retired = program.value("sync_enterprise_artifacts");
  EXPECT_EQ(retired["status"], "synced");
  // The four are M, P1, P2 and H. H is counted although its removal failed, and the status stays
  // "synced".
  EXPECT_THAT(retired["detail"].get<std::string>(), HasSubstr("retired: 4)"));
  EXPECT_EQ(program.value("get_enterprise_connection")["syncStatus"], "synced");

  // P2 is gone, while P1 is archived because it has a run. It stays locked and managed by the
  // organization, and its run record is kept.
  EXPECT_EQ(sql("SELECT group_concat(id || ':' || archived || ':' || locked || ':' || managed_by, ' ') FROM processes"),
            "enterprise-process-P1:1:1:enterprise");
  EXPECT_EQ(sql("SELECT count(*) FROM process_runs WHERE process_id='enterprise-process-P1'"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM model_endpoints WHERE id='enterprise-model-M'"), "0");
  // The active endpoint was the one retired, so another had to be chosen: the first enabled one by
  // id.
  EXPECT_EQ(sql("SELECT active_model_endpoint_id FROM app_settings"), "b-local");
  // Removing the endpoint and choosing a new active one together raise the revision of the models
  // section by exactly one.
  EXPECT_EQ(sql("SELECT revision FROM settings_sections WHERE section='models'"),
            std::to_string(std::stoll(revision) + 1));
  // The artifact record of H goes as well, so the failed removal leaves its trace in the debt
  // message and not in this table.
  EXPECT_EQ(sql("SELECT count(*) FROM enterprise_artifacts"), "0");
  program.stop();
  EXPECT_THAT(program.child().stderr_text(),
              HasSubstr("enterprise retirement debt for mcp_http artifact 'H': MCP server 'enterprise-mcp-H' was not "
                        "found\n"));
}

// In a private gnome-keyring (this folder's CMakeLists.txt).
class EndpointKeyringHeadless : public ::testing::Test {
 protected:
  // Skipping in SetUp also skips the test body, so nothing touches a keyring outside the private
  // session.
  void SetUp() override {
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
  }
  TempFolder home_;
  Organization org_;
};

TEST_F(EndpointKeyringHeadless, AnEndpointKeyIsStoredTrimmedInTheKeyringOnly) {
  auto env = org_.env();
  env.emplace_back("MORVANE_TEST_CREDENTIAL_STORE", "");
  const std::string key = "k-Zq-7141";
  {
    app::testing::ChatProgram program(home_, env);
    connect_to_organization(program);
    // The key of E1 has a space before it and a space and a tab after it, and must be stored
    // without them. The key of E2 is only blanks and must count as none.
    org_.publish(json::array({endpoint_item("E1", " " + key + " \t"), endpoint_item("E2", "   ")}));
    ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
    program.stop();
  }
  const std::string reference =
      app::testing::secret_reference(home_, "model_endpoint", "enterprise-model-E1", "api_key", "default");
  // Fatal, because the keyring lookups here and at the end of the test use this reference.
  ASSERT_FALSE(reference.empty());
  EXPECT_EQ(app::testing::keyring_item(reference), key);
  EXPECT_EQ(app::testing::secret_reference(home_, "model_endpoint", "enterprise-model-E2", "api_key", "default"), "");
  EXPECT_EQ(app::testing::database_bytes(home_).find(key), std::string::npos);
  // The stored manifest must not carry the key either, so the member has to be dropped before the
  // manifest is written.
  EXPECT_EQ(read_beside(home_, "SELECT json_extract(manifest_json, '$.api_key') IS NULL FROM enterprise_artifacts "
                               "WHERE artifact_id='E1'"),
            "1");

  // A later manifest without a key keeps the stored one.
  {
    app::testing::ChatProgram program(home_, env);
    // The second program starts on the same home folder without connecting again, so the
    // connection made by the first must have been kept. The blank key counts as absent and must
    // not erase or replace the stored one.
    org_.publish(json::array({endpoint_item("E1", "  ")}));
    ASSERT_EQ(program.value("sync_enterprise_artifacts")["status"], "synced");
    program.stop();
  }
  // Reads through the reference taken before the second sync, so this also shows that the old
  // reference still leads to the key.
  EXPECT_EQ(app::testing::keyring_item(reference), key);
}

}  // namespace
}  // namespace morvane::enterprise::install_retirement_headless_test
