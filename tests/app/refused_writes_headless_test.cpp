#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_program.hpp"

namespace morvane::app::refused_writes_headless_test {
namespace {

using nlohmann::json;
using testing::Program;
using testing::read_beside;
using testing::TempFolder;

// Every row of the tables a refused settings or connection command could
// touch, as one text read beside the running program.
std::string stored_rows(const TempFolder& home) {
  std::string rows;
  for (const char* sql : {
           "SELECT COALESCE(group_concat(id || '/' || updated_at || '/' || IFNULL(last_used_at, '-'), '|'), '') "
           "FROM (SELECT * FROM secret_refs ORDER BY id)",
           "SELECT COALESCE(group_concat(id || '/' || status || '/' || scope_profile || '/' || "
           "IFNULL(metadata_json, '-') || '/' || updated_at, '|'), '') FROM (SELECT * FROM internal_tool_connections "
           "ORDER BY id)",
           "SELECT COALESCE(group_concat(section || '/' || revision || '/' || updated_at, '|'), '') FROM "
           "(SELECT * FROM settings_sections ORDER BY section)",
           "SELECT COALESCE(group_concat(id || '/' || updated_at, '|'), '') FROM app_settings",
           "SELECT count(*) FROM conversations",
       }) {
    rows += read_beside(home, sql);
    rows += '\n';
  }
  return rows;
}

// A refused command leaves every table as it was: nothing is written before
// its checks, and a key the credential store cannot keep is refused before
// the connection row changes.
TEST(RefusedWritesHeadlessTest, ARefusedCommandLeavesEveryTableAsItWas) {
  TempFolder home;
  Program program(home);
  json endpoint = {{"name", "Claude"}, {"provider", "anthropic"}, {"model", "claude-x"}, {"apiKey", "sk-ant-refused-1"}};
  ASSERT_EQ(program.ask("save_model_settings",
                        {{"input", {{"expectedRevision", 0}, {"modelEndpoints", json::array({endpoint})}}}})["ok"],
            true)
      << program.raw();
  ASSERT_EQ(program.ask("save_web_connection", {{"input",
                                                 {{"fetchEnabled", true},
                                                  {"searchEnabled", true},
                                                  {"searchProvider", "brave"},
                                                  {"apiKey", "brave-key-1"}}}})["ok"],
            true)
      << program.raw();
  const json settings = program.ask("get_settings")["value"];
  ASSERT_TRUE(settings.contains("documentTools")) << settings;

  const std::string ten_mb(10 * 1024 * 1024, 'k');
  struct Case {
    const char* what;
    std::string command;
    json args;
  };
  const std::vector<Case> cases = {
      {"a relative grant path", "save_file_access",
       {{"input",
         {{"expectedRevision", 0},
          {"fileAccessGrants", json::array({{{"path", "relative/dir"}, {"kind", "folder"}, {"tier", "read"}}})}}}}},
      {"a grant path with NUL", "save_file_access",
       {{"input",
         {{"expectedRevision", 0},
          {"fileAccessGrants",
           json::array({{{"path", std::string("/tmp/a\0b", 8)}, {"kind", "folder"}, {"tier", "read"}}})}}}}},
      {"a stale file access revision", "save_file_access",
       {{"input", {{"expectedRevision", 7}, {"fileAccessGrants", json::array()}}}}},
      {"a stale document tools revision", "save_document_tools",
       {{"input", {{"expectedRevision", 7}, {"documentTools", settings["documentTools"]}}}}},
      {"a detached run of an endpoint not installed", "start_detached_process_run",
       {{"input", {{"processId", "proc-missing"}, {"modelEndpointResourceId", "no-such-endpoint"}}}}},
      {"a search key the credential store cannot keep", "save_web_connection",
       {{"input",
         {{"fetchEnabled", false}, {"searchEnabled", true}, {"searchProvider", "tavily"}, {"apiKey", ten_mb}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = stored_rows(home);
    const json answer = program.ask(c.command, c.args);
    EXPECT_EQ(answer["ok"], false) << answer.dump().substr(0, 400);
    ASSERT_TRUE(answer["error"].is_string());
    EXPECT_LT(answer["error"].get<std::string>().size(), 1000u) << "the refusal quotes no input wholesale";
    EXPECT_EQ(stored_rows(home), before);
  }
  EXPECT_EQ(program.ask("get_web_connection_state")["value"]["searchProvider"], "brave");
}

}  // namespace
}  // namespace morvane::app::refused_writes_headless_test
