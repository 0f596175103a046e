// "executable" servers in their sandbox, through the program: the real
// server-everything and server-filesystem, and the scripted fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/tool_call_run.hpp"
#include "mcp_headless_support.hpp"
#include "support/proc_files.hpp"

namespace morvane::mcp::mcp_sandbox_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::data_folder;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

using testing::kEverything;
using testing::kFilesystem;
using testing::kPeers;
const std::string kFake = std::string(MORVANE_FAKE_MCP_DIR) + "/fake-mcp-stdio";

// kind must match what lies at the path, which is checked at the start and not when the config is
// saved. mode is "read" or "read_write".
json grant(const fs::path& path, const std::string& kind, const std::string& mode) {
  return {{"path", path.string()}, {"kind", kind}, {"mode", mode}};
}

json executable(const std::string& name, const std::string& command, const json& args, const json& sandbox,
                const json& variables = json::array()) {
  return {{"name", name},       {"transport", "stdio"}, {"stdioLaunchMode", "executable"},
          {"command", command}, {"args", args},         {"variables", variables},
          {"sandbox", sandbox}, {"enabled", true}};
}

// Processes whose environment holds `entry` ("MCP_SANDBOX_ID=mcp-...").
int processes_with(const std::string& entry) {
  int count = 0;
  for (const auto& proc : fs::directory_iterator("/proc")) {
    const std::string text = morvane::testing::read_proc_file(proc.path() / "environ");
    // Entries in environ end with a zero byte. Requiring it, or the end of the text, keeps an id
    // such as mcp-1 from also matching mcp-12.
    if (text.find(entry + '\0') != std::string::npos || text.ends_with(entry)) ++count;
  }
  return count;
}

// Processes may take a moment to disappear after a stop or a kill, so this polls for up to 100 x
// 50 ms = 5 s. False means at least one was still there at the end.
bool none_left(const std::string& entry) {
  for (int i = 0; i < 100; ++i) {
    if (processes_with(entry) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A run that calls one tool; the text the model got back.
class Runner {
 public:
  // One conversation is opened here and used for each call of this runner, so later requests can
  // carry the outputs of earlier calls too.
  Runner(ChatProgram& program, morvane::testing::FakeProviderServer& provider)
      : program_(program), provider_(provider), conversation_(program.new_conversation()) {}

  std::string call(const std::string& id, const std::string& tool, const json& arguments = json::object()) {
    app::testing::tool_calls::run_calls(program_, provider_, conversation_, {{"mcp:" + id + ":" + tool, arguments}});
    // After the run, the last request is the one in which the program handed the tool's result
    // back to the model.
    const auto requests = provider_.requests();
    std::string output;
    const json request = json::parse(requests.back().body);
    // Each output found replaces the one before, so with several calls in the history the newest,
    // last in the input, is returned. With none the text stays empty.
    for (const json& item : request["input"]) {
      if (item.value("type", "") != "function_call_output") continue;
      // The tool's own text when it gave content, the whole outcome otherwise.
      const json outcome = json::parse(item["output"].get<std::string>());
      // The whole outcome is the starting value, which keeps the error text visible to the caller
      // when a call gave no content.
      output = outcome.dump();
      if (outcome.contains("output") && outcome["output"].contains("content"))
        output = outcome["output"]["content"][0].value("text", output);
    }
    return output;
  }

 private:
  // Held by reference: the program and the provider must outlive the runner.
  ChatProgram& program_;
  morvane::testing::FakeProviderServer& provider_;
  std::string conversation_;
};

using McpSandboxHeadless = testing::McpPeersTest;

TEST_F(McpSandboxHeadless, EverythingSeesOnlyItsOwnEnvironment) {
  TempFolder home;
  morvane::testing::FakeProviderServer provider;
  // These two are set for the program itself, to show that the sandboxed server does not inherit
  // them.
  ChatProgram program(home, {{"GITHUB_TOKEN", "ghp-outside"}, {"TOKENIZERS_PARALLELISM", "false"}});
  program.save_endpoint(provider);
  // Nothing of the peers folder is visible in the sandbox unless granted, so node needs this read
  // grant to load the script and its modules.
  const json config = executable(
      "everything", "/usr/bin/node", json::array({kEverything.string(), "stdio"}),
      {{"filesystem", json::array({grant(kPeers.parent_path(), "folder", "read")})}},
      json::array({{{"name", "API_TOKEN"}, {"secret", true}, {"secretValue", "tok-inside"}}}));
  const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];

  const json status = program.value("start_mcp_server", {{"id", id}});
  EXPECT_THAT(status["detail"].get<std::string>(),
              MatchesRegex("Local process started \\(pid [0-9]+\\) - 13 tools discovered"));
  const pid_t pid = testing::pid_in(status["detail"]);

  Runner runner(program, provider);
  const std::string env = runner.call(id, "get-env");
  // The server's own folder, named after its id; the sandbox variables and the temporary folder
  // checked below all lie in it.
  const std::string root = (data_folder(home) / "mcp" / id).string();
  EXPECT_THAT(env, HasSubstr(R"("PATH": "/usr/local/bin:/usr/bin:/bin")"));
  EXPECT_THAT(env, HasSubstr(R"("MCP_SANDBOX_ID": ")" + id + "\""));
  EXPECT_THAT(env, HasSubstr(R"("MCP_SANDBOX_DIR": ")" + root + "\""));
  EXPECT_THAT(env, HasSubstr(R"("TEMP": ")" + root + "/tmp\""));
  EXPECT_THAT(env, HasSubstr(R"("TMP": ")" + root + "/tmp\""));
  EXPECT_THAT(env, HasSubstr(R"("API_TOKEN": "tok-inside")"));
  // The names are searched with their quotes, so they match a key of the printed environment and
  // not a piece of some value.
  for (const std::string absent : {"GITHUB_TOKEN", "TOKENIZERS_PARALLELISM", "SystemRoot", "WINDIR"})
    EXPECT_THAT(env, ::testing::Not(HasSubstr("\"" + absent + "\""))) << absent;

  program.value("stop_mcp_server", {{"id", id}});
  // The id in the environment also finds helper processes of the sandbox, which the pid from the
  // status alone would not show.
  EXPECT_TRUE(none_left("MCP_SANDBOX_ID=" + id));
  EXPECT_NE(::kill(pid, 0), 0);
  // The bin folder itself stays after a stop, but its content must be cleared.
  EXPECT_TRUE(fs::is_empty(root + "/bin"));
  program.stop();
}

TEST_F(McpSandboxHeadless, FilesystemSeesExactlyItsCurrentGrants) {
  TempFolder home;
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  const fs::path d = home.path() / "D";
  fs::create_directories(d);
  std::ofstream(d / "a.txt") << "hello\n";
  // Stands in for the private folder of another server, at the place where such folders lie.
  const fs::path other_server = data_folder(home) / "mcp" / "mcp-other";
  fs::create_directories(other_server);
  std::ofstream(other_server / "note.txt") << "private\n";

  // The server is told it may serve "/", so it turns down no path by itself and what fails below
  // is refused by the sandbox.
  json config = executable("fs", "/usr/bin/node", json::array({kFilesystem.string(), "/"}),
                           {{"filesystem", json::array({grant(kPeers.parent_path(), "folder", "read"), grant(d, "folder", "read")})}});
  const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
  // With the id in place the later saves change this server; without it they would create new
  // ones.
  config["id"] = id;
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  Runner runner(program, provider);
  EXPECT_THAT(runner.call(id, "read_text_file", {{"path", (d / "a.txt").string()}}), HasSubstr("hello\n"));
  // A read grant is mounted read-only, so the write fails in the file system (EROFS) although the
  // file would be writable outside.
  EXPECT_THAT(runner.call(id, "write_file", {{"path", (d / "b.txt").string()}, {"content", "x"}}), HasSubstr("EROFS"));
  EXPECT_FALSE(fs::exists(d / "b.txt"));
  // Both files exist outside. ENOENT, not a permission error, shows that ungranted paths are
  // simply absent inside.
  for (const fs::path& hidden : {data_folder(home) / "morvane-v05.sqlite", other_server / "note.txt"})
    EXPECT_THAT(runner.call(id, "read_text_file", {{"path", hidden.string()}}), HasSubstr("ENOENT")) << hidden;

  // Saved without the grant: the next start binds only what is granted now.
  config["sandbox"]["filesystem"] = json::array({grant(kPeers.parent_path(), "folder", "read")});
  program.value("save_mcp_server", {{"config", config}});
  // A running sandbox keeps the grants it was started with, so the saved change needs a stop and a
  // new start to take effect.
  program.value("stop_mcp_server", {{"id", id}});
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  EXPECT_THAT(runner.call(id, "read_text_file", {{"path", (d / "a.txt").string()}}),
              HasSubstr("ENOENT: no such file or directory, open '" + (d / "a.txt").string() + "'"));

  config["sandbox"]["filesystem"] = json::array({grant(kPeers.parent_path(), "folder", "read"), grant(d, "folder", "read_write")});
  program.value("save_mcp_server", {{"config", config}});
  program.value("stop_mcp_server", {{"id", id}});
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  runner.call(id, "write_file", {{"path", (d / "b.txt").string()}, {"content", "landed"}});
  // Read from outside the sandbox, which proves that the write reached the real folder and not a
  // copy.
  std::ifstream written(d / "b.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>()), "landed");
  program.value("stop_mcp_server", {{"id", id}});
  program.stop();
}

TEST(McpSandboxFake, NetworkForkAndMemoryFollowThePolicy) {
  // A real listener on the host's loopback: a refused connection can then be put down to the
  // sandbox and not to a port where nobody answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ::listen(listener, 8);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const int port = ntohs(address.sin_port);

  TempFolder home;
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  // The cap is 512 MB: 700 MiB must fail, and 300 MiB fits with room left for the server itself.
  json config = executable("fake", kFake, json::array(), {{"process", {{"maxMemoryMb", 512}}}},
                           json::array({{{"name", "FAKE_MODE"}, {"value", "sandbox"}, {"secret", false}}}));
  const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
  config["id"] = id;
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  Runner runner(program, provider);
  EXPECT_THAT(runner.call(id, "connect", {{"port", port}}), HasSubstr("connect failed"));
  EXPECT_THAT(runner.call(id, "fork"), HasSubstr("fork failed: Operation not permitted"));
  EXPECT_THAT(runner.call(id, "allocate", {{"mib", 700}}), HasSubstr("allocation failed"));
  // Comes after the failed 700 on purpose: the server has to survive a refused allocation and
  // still answer.
  EXPECT_THAT(runner.call(id, "allocate", {{"mib", 300}}), HasSubstr("allocated 300 MiB"));

  config["sandbox"]["network"] = {{"allowInternet", true}};
  program.value("save_mcp_server", {{"config", config}});
  program.value("stop_mcp_server", {{"id", id}});
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  // A network of its own: outside hosts, never the host's loopback.
  EXPECT_THAT(runner.call(id, "connect", {{"port", port}}), HasSubstr("connect failed"));

  // A kill of the program takes the sandbox with it.
  program.child().signal(SIGKILL);
  // SIGKILL cannot be caught, so the program had no chance to stop the server; the sandbox has to
  // end on its own when its parent dies.
  EXPECT_TRUE(none_left("MCP_SANDBOX_ID=" + id));
  ::close(listener);
}

// The bad grants are accepted when saved and refused at the start, one for a missing path and one
// for a folder granted as a file.
TEST(McpSandboxFake, GrantsThatDoNotHoldFailTheStartAndLeaveNothing) {
  TempFolder home;
  ChatProgram program(home);
  const fs::path d = home.path() / "D";
  fs::create_directories(d);
  const std::vector<std::pair<json, std::string>> cases = {
      {grant("/nope/d", "folder", "read"), "MCP sandbox grant path '/nope/d' does not exist"},
      {grant(d, "file", "read"), "MCP sandbox grant '" + d.string() + "' is not a file"},
  };
  for (const auto& [bad, text] : cases) {
    const json config = executable("fs", kFake, json::array(), {{"filesystem", json::array({bad})}});
    const std::string id = program.value("save_mcp_server", {{"config", config}})["id"];
    EXPECT_EQ(program.ask("start_mcp_server", {{"id", id}})["error"], "Failed to start sandboxed MCP 'fs': " + text);
    EXPECT_TRUE(none_left("MCP_SANDBOX_ID=" + id));
    // is_empty throws for a missing path, so this also requires the folder itself to be there,
    // with nothing left in it from the failed start.
    EXPECT_TRUE(fs::is_empty(data_folder(home) / "mcp" / id / "bin"));
    program.value("delete_mcp_server", {{"id", id}});
  }
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp::mcp_sandbox_headless_test
