/*
 * Drives the MCP server commands through the running headless program and checks their answers,
 * error texts and stored data. Each test has its own home folder, starts a Program on it and sends
 * commands with ask. Some tests stop the program, change or inspect the database directly, and
 * start a second Program on the same folder to see what it makes of the stored rows. The last test
 * repeats the secret handling against a real keyring and is skipped where there is none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/headless_program.hpp"
#include "mcp/mcp.hpp"

namespace morvane::mcp::mcp_commands_headless_test {
namespace {

using app::testing::data_folder;
using app::testing::Database;
using app::testing::database_bytes;
using app::testing::keyring_item;
using app::testing::secret_reference;
using app::testing::Program;
using app::testing::TempFolder;
using nlohmann::json;
namespace fs = std::filesystem;

// A command server with one secret and one
// blank plain variable; headers are dropped for stdio.
json fs_config() {
  // The untidy input shows the clean-up on saving: " fs " becomes "fs", " STDIO " becomes "stdio",
  // the arguments " a " and "" become just "a", and the secret is stored as "k-7Qz" without its
  // blanks.
  return {{"name", " fs "},
          {"transport", " STDIO "},
          {"stdioLaunchMode", "Command"},
          {"command", "node"},
          {"args", json::array({" a ", ""})},
          {"variables",
           json::array({{{"name", "API_KEY"}, {"secret", true}, {"secretValue", "  k-7Qz  "}},
                        {{"name", "MODE"}, {"value", "   "}, {"secret", false}}})},
          {"headers", json::array({{{"name", "X"}, {"valueTemplate", "y"}}})},
          {"enabled", true}};
}

json url_config(const std::string& name, const std::string& url) {
  return {{"name", name}, {"transport", "url"}, {"url", url}, {"enabled", true}};
}

// "npx" is a bare name, as the command launch mode requires; tests replace single fields to make a
// refused variant.
json command_config(const std::string& name) {
  return {{"name", name}, {"transport", "stdio"}, {"stdioLaunchMode", "command"}, {"command", "npx"}, {"enabled", true}};
}

// The value of the last answer with its keys in the order written.
nlohmann::ordered_json ordered_value(const Program& program) {
  // Parsed again from the raw answer because the plain json type sorts its keys and would lose the
  // written order. It reads the latest answer, so it has to be called before the next ask.
  return nlohmann::ordered_json::parse(program.raw())["value"];
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::string error_of(Program& program, const std::string& command, const json& args) {
  auto answer = program.ask(command, args);
  EXPECT_EQ(answer["ok"], false) << program.raw();
  // If the error is not a string, the raw answer is returned instead, so the failed comparison in
  // the caller shows what really came back.
  return answer["error"].is_string() ? answer["error"].get<std::string>() : program.raw();
}

TEST(McpCommandsHeadless, SaveAnswersTheRecordAndKeepsTheSecretOutOfTheDatabase) {
  TempFolder home;
  Program program(home);
  auto answer = program.ask("save_mcp_server", {{"config", fs_config()}});
  ASSERT_EQ(answer["ok"], true) << program.raw();
  const auto saved = ordered_value(program);
  // ElementsAre compares names and order, so a field that is added, dropped or moved fails here.
  EXPECT_THAT(keys_of(saved),
              ::testing::ElementsAre("id", "name", "description", "transport", "stdioLaunchMode", "command", "url",
                                     "args", "variables", "headers", "sandbox", "enabled", "createdAt", "source",
                                     "enterpriseId", "enterpriseArtifactId", "revision", "managed", "syncStatus",
                                     "lastSyncError", "enterpriseVerificationStatus",
                                     "publisherVerificationStatus"));
  const std::string id = saved["id"];
  EXPECT_TRUE(id.starts_with("mcp-")) << id;
  EXPECT_EQ(saved["name"], "fs");
  EXPECT_EQ(saved["transport"], "stdio");
  EXPECT_EQ(saved["stdioLaunchMode"], "command");
  EXPECT_EQ(saved["url"], nullptr);
  EXPECT_EQ(saved["args"].dump(), R"(["a"])");
  EXPECT_EQ(saved["headers"].dump(), "[]");
  // The answer tells whether a variable has a value but leaves the secret itself out. MODE was
  // sent as blanks, which counts as not configured.
  EXPECT_EQ(saved["variables"].dump(),
            R"([{"name":"API_KEY","secret":true,"configured":true},{"name":"MODE","secret":false,"configured":false}])");
  EXPECT_EQ(saved["sandbox"]["enabled"], false);
  EXPECT_EQ(saved["source"], "local");
  EXPECT_EQ(saved["managed"], false);
  EXPECT_EQ(saved["enterpriseVerificationStatus"], nullptr);

  // A resave without a value, or with blanks, keeps the secret; null clears it.
  json resave = fs_config();
  // The id turns the save into an update of the stored server; without it the same name would be
  // refused as a duplicate.
  resave["id"] = id;
  resave["variables"][0].erase("secretValue");
  ASSERT_EQ(program.ask("save_mcp_server", {{"config", resave}})["value"]["variables"][0]["configured"], true);
  resave["variables"][0]["secretValue"] = "   ";
  ASSERT_EQ(program.ask("save_mcp_server", {{"config", resave}})["value"]["variables"][0]["configured"], true);
  EXPECT_EQ(program.ask("list_mcp_servers")["value"][0]["variables"][0]["configured"], true);
  resave["variables"][0]["secretValue"] = nullptr;
  answer = program.ask("save_mcp_server", {{"config", resave}});
  EXPECT_EQ(answer["value"]["variables"][0]["configured"], false) << program.raw();
  // An update keeps the time of creation.
  EXPECT_EQ(answer["value"]["createdAt"], saved["createdAt"]);
  // Stopped before the files are read, so that the search covers what the program wrote up to its
  // end.
  program.stop();
  EXPECT_EQ(database_bytes(home).find("k-7Qz"), std::string::npos);
}

TEST(McpCommandsHeadless, NamesAreUniqueWithoutRegardToCaseAndTheInputIsReadStrictly) {
  TempFolder home;
  Program program(home);
  auto saved = program.ask("save_mcp_server", {{"config", fs_config()}});
  ASSERT_EQ(saved["ok"], true) << program.raw();
  json other = fs_config();
  // Differs from the stored "fs" in letter case alone.
  other["name"] = "FS";
  EXPECT_EQ(error_of(program, "save_mcp_server", {{"config", other}}), kDuplicateName);
  // With its own id the server may take this name, since a record does not count as a duplicate of
  // itself.
  other["id"] = saved["value"]["id"];
  EXPECT_EQ(program.ask("save_mcp_server", {{"config", other}})["value"]["name"], "FS") << program.raw();
  // A field left out is an error and gets no default, even when the id belongs to a stored server.
  other.erase("enabled");
  EXPECT_EQ(error_of(program, "save_mcp_server", {{"config", other}}),
            "invalid args `config` for command `save_mcp_server`: missing field `enabled`");
  program.stop();
}

TEST(McpCommandsHeadless, ExecutableSandboxIsNormalizedAndCommandServersStoreItDisabled) {
  TempFolder home;
  Program program(home);
  // Most of these sandbox values are expected to change: enabled goes from false to true,
  // maxMemoryMb from 0 to 512 and maxProcesses from 4 to 1, while allowInternet, which is not
  // sent, comes back as true. The filesystem grant is trimmed and put in lower case.
  json config = {{"name", "local"},
                 {"transport", "stdio"},
                 {"stdioLaunchMode", "executable"},
                 {"command", "/opt/tools/server"},
                 {"enabled", true},
                 {"sandbox",
                  {{"enabled", false},
                   {"network", {{"allowPrivateNetwork", true}}},
                   {"process", {{"maxMemoryMb", 0}, {"maxProcesses", 4}}},
                   {"filesystem", json::array({{{"path", " /srv/d "}, {"kind", " Folder "}, {"mode", "READ_WRITE"}}})}}}};
  auto answer = program.ask("save_mcp_server", {{"config", config}});
  ASSERT_EQ(answer["ok"], true) << program.raw();
  const json sandbox = answer["value"]["sandbox"];
  EXPECT_EQ(sandbox["enabled"], true);
  EXPECT_EQ(sandbox["network"], json({{"allowInternet", true}, {"allowPrivateNetwork", true}}));
  EXPECT_EQ(sandbox["process"]["maxProcesses"], 1);
  EXPECT_EQ(sandbox["process"]["maxMemoryMb"], 512);
  EXPECT_EQ(sandbox["process"]["maxStdoutBytes"], 10485760);
  EXPECT_EQ(sandbox["filesystem"], json::array({{{"path", "/srv/d"}, {"kind", "folder"}, {"mode", "read_write"}}}));

  config["name"] = "local-2";
  // Too much memory is refused with an error, whereas a maxProcesses of 4 was quietly changed to 1
  // above.
  config["sandbox"]["process"]["maxMemoryMb"] = 16385;
  EXPECT_EQ(error_of(program, "save_mcp_server", {{"config", config}}), kSandboxMemoryTooLarge);
  // An allowed amount again, so that the memory error cannot hide the one expected for the
  // filesystem grant.
  config["sandbox"]["process"]["maxMemoryMb"] = 1;
  // A grant may also arrive as a plain list, but then it needs all three elements; this one lacks
  // the mode.
  config["sandbox"]["filesystem"] = json::array({json::array({"/x", "file"})});
  EXPECT_THAT(error_of(program, "save_mcp_server", {{"config", config}}),
              ::testing::EndsWith("invalid length 2, expected struct McpSandboxFilesystemGrant with 3 elements"));
  // The same configuration now starts a command from PATH. Its sandbox is stored switched off,
  // with the grants dropped and allowInternet false. The name "local-2" is still free because the
  // two refused saves stored nothing.
  config["stdioLaunchMode"] = "command";
  config["command"] = "npx";
  config["sandbox"]["filesystem"] = json::array({{{"path", "/srv/d"}, {"kind", "folder"}, {"mode", "read"}}});
  answer = program.ask("save_mcp_server", {{"config", config}});
  ASSERT_EQ(answer["ok"], true) << program.raw();
  EXPECT_EQ(answer["value"]["sandbox"]["enabled"], false);
  EXPECT_EQ(answer["value"]["sandbox"]["filesystem"], json::array());
  EXPECT_EQ(answer["value"]["sandbox"]["network"]["allowInternet"], false);
  program.stop();
}

TEST(McpCommandsHeadless, RefusedConfigurationsStoreNothing) {
  TempFolder home;
  Program program(home);
  // The two names differ in letter case alone and still count as the same header; the error names
  // the second one.
  json duplicated_headers = url_config("h", "https://h.example.test/mcp");
  duplicated_headers["headers"] = json::array({{{"name", "X-A"}, {"valueTemplate", "1"}},
                                               {{"name", "x-a"}, {"valueTemplate", "2"}}});
  json managed_header = url_config("h", "https://h.example.test/mcp");
  managed_header["headers"] = json::array({{{"name", "content-type"}, {"valueTemplate", "x"}}});
  // A path is refused in command mode, which takes a bare program name.
  json path_command = command_config("p");
  path_command["command"] = "/usr/bin/npx";
  json bad_variable = command_config("v");
  bad_variable["variables"] = json::array({{{"name", "1X"}, {"secret", false}, {"value", "1"}}});
  // Puts one variable into an otherwise valid server, so that a refusal can come from that
  // variable alone.
  const auto with_variable = [](json variable) {
    json config = command_config("e");
    config["variables"] = json::array({std::move(variable)});
    return config;
  };
  // Executable mode asks for the opposite of command mode, an absolute path, so a relative one is
  // refused.
  json relative_executable = command_config("x");
  relative_executable["stdioLaunchMode"] = "executable";
  relative_executable["command"] = "../../bin/sh";
  // The line break inside the value would start a second header line, X-Admin, when written into
  // an HTTP request.
  json crlf_header = url_config("c", "https://h.example.test/mcp");
  crlf_header["headers"] = json::array({{{"name", "X-Team"}, {"valueTemplate", "a\r\nX-Admin: 1"}}});
  // Each entry pairs a configuration with its exact error text. The two PATH values cover relative
  // folders and an empty entry: "/usr/bin::/bin" has nothing between its two colons, which a path
  // search takes as the current folder. The API_KEY entry sends both a plain value and a
  // secretValue, and is refused because of the plain one.
  const std::pair<json, std::string> refused[] = {
      {url_config("u", "http://192.168.1.5/mcp"), kUrlNeedsHttps},
      {url_config("u", "https://u:p@h/"), kUrlCredentials},
      {path_command, kCommandNotFromPath},
      {duplicated_headers, "MCP custom header 'x-a' is duplicated"},
      {managed_header, "MCP custom header 'content-type' is managed by the runtime"},
      {bad_variable, "MCP variable '1X' must start with a letter or underscore"},
      {with_variable({{"name", "LD_PRELOAD"}, {"value", "x.so"}, {"secret", false}}),
       "MCP variable 'LD_PRELOAD' is reserved for the program loader"},
      {with_variable({{"name", "LD_LIBRARY_PATH"}, {"value", "/tmp"}, {"secret", false}}),
       "MCP variable 'LD_LIBRARY_PATH' is reserved for the program loader"},
      {with_variable({{"name", "PATH"}, {"value", ".:tmp"}, {"secret", false}}),
       "MCP variable 'PATH' may only list absolute folders"},
      {with_variable({{"name", "PATH"}, {"value", "/usr/bin::/bin"}, {"secret", false}}),
       "MCP variable 'PATH' may only list absolute folders"},
      {with_variable({{"name", "API_KEY"}, {"value", "k-plain"}, {"secret", true}, {"secretValue", "k-9"}}),
       "MCP variable 'API_KEY' is secret; its value must be sent as secretValue"},
      {relative_executable, "A local MCP server requires an absolute command path"},
      {crlf_header, "MCP custom header 'X-Team' value cannot contain line breaks or control characters"},
  };
  for (const auto& [config, text] : refused)
    EXPECT_EQ(error_of(program, "save_mcp_server", {{"config", config}}), text) << config.dump();
  // None of the refusals may leave a server behind, not even a partly saved one.
  EXPECT_EQ(program.ask("list_mcp_servers")["value"], json::array());
  const std::string accepted[] = {"http://127.0.0.5:9/mcp", "http://LOCALHOST/mcp", "http://[::1]:8080/"};
  for (std::size_t i = 0; i < std::size(accepted); ++i) {
    auto answer = program.ask("save_mcp_server", {{"config", url_config("ok-" + std::to_string(i), accepted[i])}});
    EXPECT_EQ(answer["ok"], true) << program.raw();
    // A url server has no program to start, so both fields are null even though nothing was sent
    // for them.
    EXPECT_EQ(answer["value"]["stdioLaunchMode"], nullptr);
    EXPECT_EQ(answer["value"]["command"], nullptr);
  }
  program.stop();
  // The refused secret left no reference behind.
  EXPECT_EQ(Database(data_folder(home)).text("SELECT COUNT(*) FROM secret_refs"), "0");
}

TEST(McpCommandsHeadless, ListIsNewestFirstAndOneUnreadableRowFailsIt) {
  TempFolder home;
  {
    Program program(home);
    for (const std::string name : {"a", "b", "c"})
      ASSERT_EQ(program.ask("save_mcp_server", {{"config", command_config(name)}})["ok"], true) << program.raw();
    json names = json::array();
    // Copied into a local first, so the loop does not run over part of a temporary answer.
    const json listed = program.ask("list_mcp_servers")["value"];
    for (const auto& server : listed) names.push_back(server["name"]);
    EXPECT_EQ(names, json::array({"c", "b", "a"}));
    program.stop();
  }
  // Valid JSON, but an object where the arguments should be a list. It is written while no program
  // runs on this folder, so the next one finds it at its first read.
  Database(data_folder(home)).exec("UPDATE mcp_servers SET args_json = '{\"a\":1}' WHERE name = 'b'");
  Program program(home);
  // The error names the column that could not be read. Servers a and c are intact, but the list is
  // not answered without b; it fails as a whole.
  EXPECT_THAT(error_of(program, "list_mcp_servers", json::object()),
              ::testing::StartsWith("Conversion error from type Text at index: 7, "));
  program.stop();
}

TEST(McpCommandsHeadless, ManagedServersStayAndDeletesRemoveRowAndSecrets) {
  TempFolder home;
  std::string managed_id;
  std::string local_id;
  {
    Program program(home);
    json config = fs_config();
    // Saved before "local", so it comes second in the list, which starts with the newest. Both
    // servers carry the same secret variable, each under its own owner id.
    managed_id = program.ask("save_mcp_server", {{"config", config}})["value"]["id"];
    config["name"] = "local";
    local_id = program.ask("save_mcp_server", {{"config", config}})["value"]["id"];
    ASSERT_FALSE(local_id.empty()) << program.raw();
    program.stop();
  }
  // No command used here makes a server managed, so the row is inserted directly between two runs.
  // Its local_id ties the artifact to the server saved first, and that link alone turns a local
  // server into a managed one.
  Database(data_folder(home))
      .exec("INSERT INTO enterprise_artifacts (artifact_id, enterprise_id, kind, revision, name, local_kind, "
            "local_id, manifest_json, status, updated_at) VALUES ('art-1', 'ent-1', 'mcp', 'r7', 'fs', 'mcp', '" +
            managed_id + "', '{\"publisher_verification\":\"verified\"}', 'installed', '2026-01-01T00:00:00Z')");
  Program program(home);
  auto listed = program.ask("list_mcp_servers")["value"];
  ASSERT_EQ(listed.size(), 2u) << program.raw();
  // Index 1 is the older of the two servers, the one tied to the artifact.
  const json managed = listed[1];
  EXPECT_EQ(managed["id"], managed_id);
  EXPECT_EQ(managed["managed"], true);
  EXPECT_EQ(managed["source"], "enterprise");
  EXPECT_EQ(managed["enterpriseVerificationStatus"], "verified");
  EXPECT_EQ(managed["publisherVerificationStatus"], "verified");
  EXPECT_EQ(managed["revision"], "r7");

  // This configuration was accepted when the server was first saved, so the refusal comes from its
  // being managed and not from its content.
  json change = fs_config();
  change["id"] = managed_id;
  EXPECT_EQ(error_of(program, "save_mcp_server", {{"config", change}}), kManagedCannotChange);
  EXPECT_EQ(error_of(program, "delete_mcp_server", {{"id", managed_id}}), kManagedCannotDelete);
  // Deleting an unknown id is an error and does not pass as already done.
  EXPECT_EQ(error_of(program, "delete_mcp_server", {{"id", "mcp-nope"}}), "MCP server 'mcp-nope' was not found");
  EXPECT_EQ(program.ask("delete_mcp_server", {{"id", local_id}})["value"], nullptr) << program.raw();
  listed = program.ask("list_mcp_servers")["value"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], managed_id);
  program.stop();

  // Opened after the program has stopped. The refused commands must have left the managed server's
  // one secret reference and its artifact row in place, while the deleted server's reference is
  // gone with its row.
  Database db(data_folder(home));
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs WHERE owner_id = '" + local_id + "'"), "0");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM secret_refs WHERE owner_id = '" + managed_id + "'"), "1");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM enterprise_artifacts"), "1");
}

// Against a private gnome-keyring in its own D-Bus session (this folder's
// CMakeLists.txt): the secret variable lives in the Secret Service only.
class McpKeyringHeadless : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so machines without the session
    // report a skip and not a failure.
    if (!std::getenv("MORVANE_KEYRING_SESSION")) GTEST_SKIP() << "needs the private keyring session";
  }
  // Kept in the fixture so that both program runs of the test work on the same stored data.
  TempFolder home_;
};

TEST_F(McpKeyringHeadless, SecretVariablesLiveOnlyInTheKeyringUntilTheServerIsDeleted) {
  const std::vector<std::pair<std::string, std::string>> keyring = {{"MORVANE_TEST_CREDENTIAL_STORE", ""}};
  std::string id;
  {
    Program program(home_, keyring);
    auto answer = program.ask("save_mcp_server", {{"config", fs_config()}});
    ASSERT_EQ(answer["ok"], true) << program.raw();
    id = answer["value"]["id"];
    EXPECT_EQ(answer["value"]["variables"][0]["configured"], true);
    // Ending the first program means the second run has to find the secret through what was
    // stored, not through its own memory.
    program.stop();
  }
  // Fetched before the deletion, which removes the reference from the database; afterwards there
  // would be no key left with which to look in the keyring.
  const std::string reference = secret_reference(home_, "mcp_server", id, "variable", "API_KEY");
  ASSERT_FALSE(reference.empty());
  // The keyring holds the secret without the surrounding blanks that were sent.
  EXPECT_EQ(keyring_item(reference), "k-7Qz");
  EXPECT_EQ(database_bytes(home_).find("k-7Qz"), std::string::npos);

  Program program(home_, keyring);
  EXPECT_EQ(program.ask("list_mcp_servers")["value"][0]["variables"][0]["configured"], true) << program.raw();
  EXPECT_EQ(program.ask("delete_mcp_server", {{"id", id}})["ok"], true) << program.raw();
  // The same reference finds nothing now, so deleting the server also removed the keyring item and
  // not just the row that pointed to it.
  EXPECT_EQ(keyring_item(reference), "");
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp::mcp_commands_headless_test
