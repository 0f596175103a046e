#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "app/headless_program.hpp"
#include "mcp_headless_support.hpp"

// A run's Stop and the program's exit end an MCP call the server never
// answers: the server is told, the call is closed as interrupted, and
// neither the next message nor the exit waits for the server.

namespace morvane::mcp::mcp_stop_headless_test {
namespace {

using app::testing::ChatProgram;
using app::testing::Database;
using app::testing::TempFolder;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kInterrupted =
    "The tool call was interrupted before its result was recorded; its outcome is unknown and it was not repeated.";
const json kPlainRun = {{"streamingEnabled", false}};

struct SlowServer {
  std::string id;
  pid_t pid = -1;
  fs::path record;
  fs::path release;
};

// The scripted server in its "slow" mode, started; `release` does not exist yet.
// `stdout_bytes`, when given, is the most the server may write over its life:
// only a sandboxed server keeps a limit other than the default, so it then
// runs sandboxed, with room for its own copy of what it writes.
SlowServer start_slow_server(ChatProgram& program, const TempFolder& home,
                             std::optional<std::uint64_t> stdout_bytes = std::nullopt) {
  SlowServer server{.record = home.path() / "mcp-lines.txt", .release = home.path() / "release"};
  const json variables = json::array({{{"name", "PATH"}, {"value", MORVANE_FAKE_MCP_DIR}, {"secret", false}},
                                      {{"name", "FAKE_MODE"}, {"value", "slow"}, {"secret", false}},
                                      {{"name", "FAKE_RECORD"}, {"value", server.record.string()}, {"secret", false}},
                                      {{"name", "FAKE_RELEASE"}, {"value", server.release.string()}, {"secret", false}}});
  json config = {{"name", "slow"},
                 {"transport", "stdio"},
                 {"stdioLaunchMode", "command"},
                 {"command", "fake-mcp-stdio"},
                 {"variables", variables},
                 {"enabled", true}};
  if (stdout_bytes) {
    config["stdioLaunchMode"] = "executable";
    config["command"] = std::string(MORVANE_FAKE_MCP_DIR) + "/fake-mcp-stdio";
    config["sandbox"] = {{"process", {{"maxStdoutBytes", *stdout_bytes}, {"maxMemoryMb", 1024}}}};
  }
  const json saved = program.value("save_mcp_server", {{"config", config}});
  server.id = saved["id"];
  const json asked = program.ask("start_mcp_server", {{"id", server.id}});
  EXPECT_EQ(asked["ok"], true) << asked << program.child().stderr_text();
  const json status = asked["value"];
  EXPECT_EQ(status["state"], "running") << status;
  server.pid = testing::pid_in(status.value("detail", std::string()));
  return server;
}

bool wait_tool_running(ChatProgram& program) {
  return !program
              .wait_event("agent-progress",
                          [](const json& p) {
                            return p["progressEvent"]["kind"] == "tool_call" && p["progressEvent"]["status"] == "running";
                          })
              .is_null();
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True once the server has recorded `text`, within 5 s: it records what it
// reads on its own time, which may come after the next run has answered.
bool recorded_within(const fs::path& record, const std::string& text) {
  for (int i = 0; i < 250; ++i) {
    if (text_of(record).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// True once `pid` is gone (or a zombie nobody reaps yet), within 5 s.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    if (!status || text.find(") Z") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(McpStopHeadless, StopEndsAHeldCallAndTheNextMessageIsAnsweredWhileTheServerStillHoldsIt) {
  TempFolder home;
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  const SlowServer server = start_slow_server(program, home);
  const std::string conversation = program.new_conversation();
  provider.enqueue(app::testing::tool_call_reply("mcp:" + server.id + ":hold", json::object(), "call_hold"));
  provider.enqueue(app::testing::answer_reply("Answered after the stop"));

  program.value("send_message", {{"conversationId", conversation}, {"content", "Wait on it"}, {"runConfig", kPlainRun}});
  ASSERT_TRUE(wait_tool_running(program));
  program.value("stop_active_run", {{"conversationId", conversation}});
  const std::size_t from = program.mark();
  const json sent =
      program.ask("send_message", {{"conversationId", conversation}, {"content", "hi"}, {"runConfig", kPlainRun}});
  ASSERT_EQ(sent["ok"], true) << sent;
  ASSERT_FALSE(program.wait_progress("completed", "Run completed", from).is_null());
  // Answered while the server still holds the call.
  EXPECT_FALSE(fs::exists(server.release));
  EXPECT_TRUE(recorded_within(server.record, R"("method":"notifications/cancelled")")) << text_of(server.record);

  ASSERT_EQ(provider.request_count(), 2u);
  const std::string next = provider.requests()[1].body;
  EXPECT_NE(next.find("call_hold"), std::string::npos) << next;
  EXPECT_NE(next.find(kInterrupted), std::string::npos) << next;

  // The late reply is skipped by its id: the server serves the next call.
  std::ofstream(server.release) << "go";
  provider.enqueue(app::testing::tool_call_reply("mcp:" + server.id + ":echo", {{"message", "after"}}, "call_echo"));
  provider.enqueue(app::testing::answer_reply("Echoed"));
  const std::size_t later = program.mark();
  program.value("send_message", {{"conversationId", conversation}, {"content", "Echo"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program.wait_progress("completed", "Run completed", later).is_null());
  ASSERT_EQ(provider.request_count(), 4u);
  EXPECT_NE(provider.requests()[3].body.find("Echo: after"), std::string::npos) << provider.requests()[3].body;
  program.stop();
  Database db(app::testing::data_folder(home));
  const json outcome = json::parse(
      db.text("SELECT payload FROM agent_events WHERE kind = 'tool_outcome' ORDER BY seq LIMIT 1"));
  EXPECT_EQ(outcome["output"]["error"], kInterrupted) << outcome;
  EXPECT_TRUE(process_gone(server.pid));
}

TEST(McpStopHeadless, ClosingInputDuringAnUnansweredCallExitsAtOnceAndLeavesNoServer) {
  TempFolder home;
  morvane::testing::FakeProviderServer provider;
  ChatProgram program(home);
  program.save_endpoint(provider);
  const SlowServer server = start_slow_server(program, home);
  ASSERT_GT(server.pid, 0);
  const std::string conversation = program.new_conversation();
  provider.enqueue(app::testing::tool_call_reply("mcp:" + server.id + ":hold", json::object(), "call_hold"));

  program.value("send_message", {{"conversationId", conversation}, {"content", "Wait on it"}, {"runConfig", kPlainRun}});
  ASSERT_TRUE(wait_tool_running(program));
  const auto start = std::chrono::steady_clock::now();
  program.child().close_stdin();
  EXPECT_EQ(program.child().wait_exit(std::chrono::seconds(15)), 0) << program.child().stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(server.release));
  EXPECT_TRUE(process_gone(server.pid));
}

// A result far above what a condensation call can hold is condensed from
// its head and tail, the cut stating the complete size, and the run goes on;
// the whole result stays readable page by page.
TEST(McpLargeResultHeadless, LargeResultsAreCondensedFromACutAndStayReadable) {
  struct Case {
    std::size_t bytes;
    std::string shown_size;
  };
  for (const Case& c : {Case{1u << 20, "1,048,576"}, Case{20u << 20, "20,971,520"}}) {
    SCOPED_TRACE(c.shown_size);
    TempFolder home;
    morvane::testing::FakeProviderServer provider;
    ChatProgram program(home);
    program.save_endpoint(provider);
    const SlowServer server = start_slow_server(program, home, std::uint64_t{48} << 20);
    const std::string conversation = program.new_conversation();
    provider.enqueue(app::testing::tool_call_reply("mcp:" + server.id + ":big", {{"bytes", c.bytes}}, "call_big"));
    provider.enqueue(app::testing::answer_reply("Condensed: one long run of x"));
    provider.enqueue(app::testing::answer_reply("Read it"));
    program.value("send_message", {{"conversationId", conversation}, {"content", "Get it"}, {"runConfig", kPlainRun}});
    const json end = program.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; });
    ASSERT_EQ(end["status"], "completed") << end;
    ASSERT_EQ(provider.request_count(), 3u) << provider.requests().back().body.substr(0, 3000);
    const std::string condensation = provider.requests()[1].body;
    EXPECT_NE(condensation.find("Compact MATERIAL"), std::string::npos);
    EXPECT_NE(condensation.find("of this text's " + c.shown_size + " bytes are left out here"), std::string::npos);
    EXPECT_LT(condensation.size(), std::size_t{1} << 20);
    EXPECT_NE(provider.requests()[2].body.find("Condensed: one long run of x"), std::string::npos);
    EXPECT_LT(provider.requests()[2].body.size(), std::size_t{1} << 20);

    std::string step;
    const json state = program.value("get_conversation_state", {{"id", conversation}});
    for (const json& s : state["steps"])
      if (s.value("title", "").find("big") != std::string::npos) step = s["id"];  // the call of slow.big
    ASSERT_FALSE(step.empty()) << state["steps"];
    // Every page in turn, put together, is the whole stored result.
    std::string whole;
    json offset = 0;
    for (int page = 0; !offset.is_null() && page < 2000; ++page) {
      const json window = program.value("get_step_output", {{"stepId", step}, {"offset", offset}});
      whole += window["text"].get<std::string>();
      offset = window["nextOffset"];
    }
    ASSERT_TRUE(offset.is_null());
    EXPECT_EQ(json::parse(whole)["content"][0]["text"], std::string(c.bytes, 'x'));
    program.stop();
    Database db(app::testing::data_folder(home));
    EXPECT_GE(std::stoull(db.text("SELECT MAX(LENGTH(payload)) FROM agent_events WHERE kind = 'tool_outcome'")),
              c.bytes);
  }
}

}  // namespace
}  // namespace morvane::mcp::mcp_stop_headless_test
