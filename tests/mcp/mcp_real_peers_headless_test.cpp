// The program against real MCP servers from the npm prefix tests/support/mcp-peers
// (installed by scripts/install-deps).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "app/child_process.hpp"
#include "mcp_headless_support.hpp"

namespace morvane::mcp::mcp_real_peers_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::ChildProcess;
using app::testing::TempFolder;
using testing::pid_in;
using nlohmann::json;
namespace fs = std::filesystem;

using testing::kEverything;
using testing::kFilesystem;
using testing::kPeers;

// The script path must come first in args because node is the command; whatever follows it reaches
// the script itself.
json node_server(const std::string& name, const json& args) {
  return {{"name", name},  {"transport", "stdio"}, {"stdioLaunchMode", "command"},
          {"command", "node"}, {"args", args},        {"enabled", true}};
}

std::string save(ChatProgram& program, const json& config) {
  return program.value("save_mcp_server", {{"config", config}})["id"];
}

// Looks a tool up by its name. A missing one comes back as null, and since callers index a
// non-const temporary, ["effect"] on it gives null again: the expectation then fails on its value
// and nothing throws.
json tool_named(const json& tools, const std::string& name) {
  for (const auto& tool : tools)
    if (tool["name"] == name) return tool;
  return nullptr;
}

// A port nothing listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The braces leave sin_port at 0, which asks the kernel to pick an unused port at bind;
  // getsockname then reads back which one it took.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  // sin_port is in network byte order. Port 8080 (0x1F90) read unswapped on a little-endian host
  // would come out as 0x901F, which is 36895.
  return ntohs(address.sin_port);
}

using McpRealPeers = testing::McpPeersTest;

TEST_F(McpRealPeers, EverythingOverStdioServesARunAndStopsItsProcess) {
  TempFolder home;
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  const std::string id = save(program, node_server("everything", json::array({kEverything.string(), "stdio"})));

  const json status = program.value("start_mcp_server", {{"id", id}});
  EXPECT_EQ(status["state"], "running");
  const std::string detail = status["detail"];
  EXPECT_THAT(detail, ::testing::MatchesRegex("Command process started \\(pid [0-9]+\\) - 13 tools discovered"));
  const pid_t pid = pid_in(detail);
  // kill with pid 0 addresses the caller's own process group and would succeed, so the check after
  // the stop means something only with a real pid.
  ASSERT_GT(pid, 0);
  // The detail holds the pid, so an equal text shows that the same process still serves.
  EXPECT_EQ(program.value("start_mcp_server", {{"id", id}})["detail"], detail);  // a second start launches nothing

  const json tools = program.value("list_mcp_tools", {{"id", id}});
  ASSERT_EQ(tools.size(), 13u);
  EXPECT_EQ(tool_named(tools, "echo")["effect"], "read_only");

  // The run has to come before the stop, as it needs the server up; 13 is the tool count found
  // above.
  testing::expect_run_echoes(program, provider, id, "everything", 13);

  const json stopped = program.value("stop_mcp_server", {{"id", id}});
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["detail"], "Stopped from the app");
  // The tool list goes away with the process. ask gives the whole answer, from which the error can
  // be read.
  EXPECT_EQ(program.ask("list_mcp_tools", {{"id", id}})["error"], "MCP server 'everything' is not running");
  // Signal 0 sends nothing and just tests whether the pid exists. An ended but unreaped child
  // still counts as existing, so this also needs the program to have reaped node by the time the
  // stop is answered.
  EXPECT_NE(::kill(pid, 0), 0) << "node is still running";
  program.stop();
}

// The three tools checked cover the three effects: destructive, may_write and read_only.
TEST_F(McpRealPeers, FilesystemToolsCarryTheirEffects) {
  TempFolder home;
  ChatProgram program(home);
  // The argument after the script is the folder the filesystem server may serve, here the test's
  // own temporary home.
  const std::string id = save(program, node_server("files", json::array({kFilesystem.string(), home.path().string()})));
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");
  const json tools = program.value("list_mcp_tools", {{"id", id}});
  EXPECT_EQ(tool_named(tools, "write_file")["effect"], "destructive");
  EXPECT_EQ(tool_named(tools, "create_directory")["effect"], "may_write");
  EXPECT_EQ(tool_named(tools, "read_text_file")["effect"], "read_only");
  program.value("stop_mcp_server", {{"id", id}});
  program.stop();
}

// Here the test launches the server and the program just connects to its URL, unlike stdio, where
// the program launches node itself.
TEST_F(McpRealPeers, EverythingOverStreamableHttp) {
  const int port = free_port();
  ChildProcess peer("/usr/bin/node", {kEverything.string(), "streamableHttp"}, {{"PORT", std::to_string(port)}});
  // The port accepts connections only once the peer has said so; starting the server entry earlier
  // could meet a refused connection.
  ASSERT_TRUE(peer.wait_for_stderr("listening on port", std::chrono::seconds(20)));

  TempFolder home;
  ChatProgram program(home);
  const std::string id = save(program, {{"name", "everything"},
                                        {"transport", "url"},
                                        {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
                                        {"enabled", true}});
  const json status = program.value("start_mcp_server", {{"id", id}});
  EXPECT_EQ(status["state"], "running");
  // No pid in this detail: the program launched no process for a URL server.
  EXPECT_EQ(status["detail"], "HTTP endpoint initialized - 13 tools discovered");
  EXPECT_EQ(tool_named(program.value("list_mcp_tools", {{"id", id}}), "echo")["effect"], "read_only");
  program.value("stop_mcp_server", {{"id", id}});
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp::mcp_real_peers_headless_test
