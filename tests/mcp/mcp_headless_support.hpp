#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "app/chat_program.hpp"

namespace morvane::mcp::testing {

// The real servers of the npm prefix tests/support/mcp-peers (installed by
// scripts/install-deps).
inline const std::filesystem::path kPeers = MORVANE_MCP_PEERS_DIR;
inline const std::filesystem::path kEverything = kPeers / "server-everything/dist/index.js";
inline const std::filesystem::path kFilesystem = kPeers / "server-filesystem/dist/index.js";

// Tests against those servers; skipped where they are not installed.
class McpPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kEverything) || !std::filesystem::exists(kFilesystem))
      GTEST_SKIP() << "The MCP peers are not installed: run scripts/install-deps (make test does).";
  }
};

// The process id in a "Command process started (pid N) - ..." detail; -1 when absent.
inline pid_t pid_in(const std::string& detail) {
  const auto at = detail.find("(pid ");
  return at == std::string::npos ? -1 : std::stoi(detail.substr(at + 5));
}

// A run whose model calls the server's "echo" with "hi" through invoke_tool:
// the first request names the server's tools, the next carries the echo.
inline void expect_run_echoes(app::testing::ChatProgram& program, morvane::testing::FakeProviderServer& provider,
                              const std::string& id, const std::string& name, int tool_count) {
  const std::string conversation = program.new_conversation();
  provider.enqueue(app::testing::tool_call_reply("mcp:" + id + ":echo", {{"message", "hi"}}));
  provider.enqueue(app::testing::answer_reply("Done"));
  const std::size_t mark = program.mark();
  program.value("send_message", {{"conversationId", conversation}, {"content", "Echo hi"},
                                 {"runConfig", {{"streamingEnabled", false}}}});
  const auto done =
      program.wait_event("agent-progress", [](const nlohmann::json& p) { return p["status"] != "running"; }, mark);
  EXPECT_EQ(done["status"], "completed") << done;
  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, ::testing::HasSubstr("MCP " + name + ": " + std::to_string(tool_count) +
                                                     " available tool(s). Use internal.capabilities_search to "
                                                     "discover matching capabilities when needed."));
  EXPECT_THAT(app::testing::function_call_outputs(requests[1].body, 1, 1)[0], ::testing::HasSubstr("Echo: hi"))
      << requests[1].body;
}

}  // namespace morvane::mcp::testing
