/*
 * Saves a scripted stdio MCP server in a headless program, starts it, and has a chat run against a
 * fake provider use its tool.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp_headless_support.hpp"

namespace morvane::mcp::mcp_run_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::TempFolder;
using nlohmann::json;

TEST(McpRunHeadless, ARunSeesTheRunningServerAndCallsItsTool) {
  TempFolder home;
  morvane::testing::FakeProviderServer server;
  ChatProgram program(home);
  program.save_endpoint(server);
  // The command is a bare name, so the configured PATH has to lead to its folder.
  const json saved = program.value(
      "save_mcp_server",
      {{"config",
        {{"name", "fake"},
         {"transport", "stdio"},
         {"stdioLaunchMode", "command"},
         {"command", "fake-mcp-stdio"},
         {"variables", json::array({{{"name", "PATH"}, {"value", MORVANE_FAKE_MCP_DIR}, {"secret", false}}})},
         {"enabled", true}}}});
  const std::string id = saved["id"];
  // The run needs a running server, so a failed start ends the test here.
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");

  testing::expect_run_echoes(program, server, id, "fake", 2);
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp::mcp_run_headless_test
