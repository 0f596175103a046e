#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/chat_program.hpp"

namespace morvane::mcp {
namespace {

using app::testing::answer_reply;
using app::testing::ChatProgram;
using app::testing::function_call_outputs;
using app::testing::TempFolder;
using app::testing::tool_call_reply;
using nlohmann::json;

TEST(McpRunHeadless, ARunSeesTheRunningServerAndCallsItsTool) {
  TempFolder home;
  morvane::testing::FakeProviderServer server;
  ChatProgram program(home);
  program.save_endpoint(server);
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
  ASSERT_EQ(program.value("start_mcp_server", {{"id", id}})["state"], "running");

  const std::string conversation = program.new_conversation();
  server.enqueue(tool_call_reply("mcp:" + id + ":echo", {{"message", "hi"}}));
  server.enqueue(answer_reply("Done"));
  const std::size_t mark = program.mark();
  program.value("send_message", {{"conversationId", conversation}, {"content", "Echo hi"},
                                 {"runConfig", {{"streamingEnabled", false}}}});
  const json done = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
  EXPECT_EQ(done["status"], "completed") << done;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr(
                                    "MCP fake: 2 available tool(s). Use internal.capabilities_search to discover "
                                    "matching capabilities when needed."));
  EXPECT_THAT(function_call_outputs(requests[1].body, 1, 1)[0], ::testing::HasSubstr("Echo: hi")) << requests[1].body;
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp
