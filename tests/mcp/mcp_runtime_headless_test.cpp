/*
 * Drives the program's MCP commands from outside, by JSON requests, against a scripted stdio
 * server whose behaviour is chosen through its configured variables. The usual path is save,
 * start, look at statuses or tools, then stop or delete, with the id from the save used in the
 * later calls. Evidence comes from the answers, from the lines the scripted server recorded, from
 * the program's error output and from whether the server's pid still exists. Tests that need
 * stored state run two programs one after the other on the same home folder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/headless_program.hpp"
#include "mcp/mcp.hpp"
#include "mcp_headless_support.hpp"

namespace morvane::mcp::mcp_runtime_headless_test {
namespace {

using app::testing::Program;
using app::testing::TempFolder;
using nlohmann::json;
namespace fs = std::filesystem;

json variable(const std::string& name, const std::string& value) {
  return {{"name", name}, {"value", value}, {"secret", false}};
}

// The scripted stdio server as a plain command found through a configured PATH.
json fake_server(const std::string& name, const std::string& mode, const fs::path& record) {
  // FAKE_MODE selects how the server behaves, with an empty text for its ordinary behaviour, and
  // FAKE_RECORD names the file where it writes the messages it receives, which lines_of reads
  // back.
  return {{"name", name},
          {"transport", "stdio"},
          {"stdioLaunchMode", "command"},
          {"command", "fake-mcp-stdio"},
          {"variables", json::array({variable("PATH", MORVANE_FAKE_MCP_DIR), variable("FAKE_MODE", mode),
                                     variable("FAKE_RECORD", record.string())})},
          {"enabled", true}};
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The returned id is what the later requests take. EXPECT does not leave the function, so after a
// refused save the lookup of the id still runs and the raw answer in the failure text tells why.
std::string save(Program& program, const json& config) {
  auto answer = program.ask("save_mcp_server", {{"config", config}});
  EXPECT_EQ(answer["ok"], true) << program.raw();
  return answer["value"]["id"].get<std::string>();
}

// Signal 0 delivers nothing. A child that has ended but was not reaped still counts as existing,
// so false means it is gone for good.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

using testing::pid_in;

TEST(McpRuntimeHeadless, StartsListsToolsStartsOnceAndStops) {
  TempFolder home;
  Program program(home);
  const fs::path record = home.path() / "record.jsonl";
  const std::string id = save(program, fake_server("srv", "pages", record));

  auto status = program.ask("start_mcp_server", {{"id", id}});
  ASSERT_EQ(status["ok"], true) << program.raw();
  const std::string detail = status["value"]["detail"];
  EXPECT_THAT(detail, ::testing::MatchesRegex("Command process started \\(pid [0-9]+\\) - 2 tools discovered"));
  EXPECT_EQ(status["value"]["state"], "running");
  const pid_t pid = pid_in(detail);
  ASSERT_TRUE(process_exists(pid));

  const auto sent = lines_of(record);
  // Four messages: initialize, the initialized notification, and one tools/list for each of two
  // pages.
  ASSERT_EQ(sent.size(), 4u);
  // Whole lines can be compared because nlohmann::json writes object keys in sorted order, so the
  // text does not depend on the order in which they were set.
  EXPECT_EQ(sent[0],
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quillet","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  // A notification expects no reply and carries no id, so the next request takes 2 and not 3.
  EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  EXPECT_EQ(sent[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // The first page named a further one; its cursor is sent back as it came, and the two tools
  // counted in the detail are the sum over both pages.
  EXPECT_EQ(sent[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"c2"}})");

  auto tools = program.ask("list_mcp_tools", {{"id", id}});
  ASSERT_EQ(tools["ok"], true) << program.raw();
  // json sorts its keys on parsing and would hide the order the program wrote. The raw text of the
  // answer is therefore parsed again with ordered_json, before another request is made.
  const auto ordered = nlohmann::ordered_json::parse(program.raw())["value"];
  ASSERT_EQ(ordered.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : ordered[0].items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("serverId", "name", "title", "description", "serverInstructions",
                                           "inputSchemaJson", "annotationsJson", "effect"));
  EXPECT_EQ(ordered[0]["serverId"], id);
  EXPECT_EQ(ordered[0]["name"], "echo");
  EXPECT_EQ(ordered[0]["title"], nullptr);
  EXPECT_EQ(ordered[0]["inputSchemaJson"], R"({"type":"object"})");
  EXPECT_EQ(ordered[0]["effect"], "read_only");
  EXPECT_EQ(ordered[1]["effect"], "destructive");  // destructive wins over read-only

  // A second start launches nothing and answers the stored status.
  auto again = program.ask("start_mcp_server", {{"id", id}});
  // The status includes the pid in its detail, so equality rules out a second process.
  EXPECT_EQ(again["value"], status["value"]);
  EXPECT_EQ(lines_of(record).size(), 4u);
  EXPECT_EQ(program.ask("list_mcp_runtime_statuses")["value"], json::array({status["value"]}));

  auto stopped = program.ask("stop_mcp_server", {{"id", id}});
  EXPECT_EQ(stopped["value"]["state"], "stopped");
  EXPECT_EQ(stopped["value"]["detail"], "Stopped from the app");
  auto gone = program.ask("list_mcp_tools", {{"id", id}});
  EXPECT_EQ(gone["error"], "MCP server 'srv' is not running");
  // There is no waiting here: the stop must not be answered before the process has ended.
  EXPECT_FALSE(process_exists(pid));
  program.stop();
}

// Covers three ways of not running: a start that fails, an id that was never saved, and a server
// that ends by itself after a good start.
TEST(McpRuntimeHeadless, FailedStartsAndAnEndedServerShowInTheStatuses) {
  TempFolder home;
  Program program(home);
  const fs::path record = home.path() / "record.jsonl";
  const std::string empty = save(program, fake_server("empty", "notools", record));
  // The connection itself worked; an empty tool list is enough to make the start fail.
  EXPECT_EQ(program.ask("start_mcp_server", {{"id", empty}})["error"],
            "Connected to 'empty' but discovered no tools (protocol unknown)");
  // An unknown id gets its own text, different from the "is not running" of a saved but stopped
  // server.
  EXPECT_EQ(program.ask("list_mcp_tools", {{"id", "mcp-none"}})["error"], "MCP server 'mcp-none' was not found");

  const std::string quitter = save(program, fake_server("quitter", "exit_idle", record));
  ASSERT_EQ(program.ask("start_mcp_server", {{"id", quitter}})["ok"], true) << program.raw();
  // The actor sees the exit at its next idle poll (250 ms).
  json statuses;
  // Waits at most 50 x 100 ms = 5 s, far longer than one idle poll, and leaves early once the
  // state changes. If it never does, the checks below report the last statuses seen.
  for (int i = 0; i < 50; ++i) {
    statuses = program.ask("list_mcp_runtime_statuses")["value"];
    if (statuses[0]["state"] == "stopped") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(statuses.size(), 2u) << statuses;
  EXPECT_EQ(statuses[0]["serverId"], quitter);  // newest first
  EXPECT_EQ(statuses[0]["state"], "stopped");
  EXPECT_EQ(statuses[0]["detail"], "MCP stdio actor exited");
  // A failed manual start records nothing.
  EXPECT_EQ(statuses[1]["state"], "stopped");
  // A null detail marks a server with no stored status, while the one that exited by itself keeps
  // a text saying so.
  EXPECT_EQ(statuses[1]["detail"], nullptr);
  program.stop();
}

// The first program only fills the database; the second finds the three servers there, as after a
// restart, and starts them through the service start.
TEST(McpRuntimeHeadless, ServiceStartStartsEnabledServersAndRecordsFailures) {
  TempFolder home;
  const fs::path record = home.path() / "record.jsonl";
  std::string good, bad;
  {
    Program program(home);
    json broken = fake_server("bad", "", record);
    broken["command"] = "no-such-cmd-xyz";
    // The order of saving matters below: bad, good, off are listed newest first as off, good, bad.
    bad = save(program, broken);
    good = save(program, fake_server("good", "", record));
    json off = fake_server("off", "", record);
    off["enabled"] = false;
    save(program, off);
    program.stop();
  }
  Program program(home);
  // The request is answered with ok although one server cannot start; that failure shows only in
  // the server's own status.
  ASSERT_EQ(program.ask("start_application_services")["ok"], true) << program.raw();
  const auto statuses = program.ask("list_mcp_runtime_statuses")["value"];
  // A disabled server is still listed, so three statuses are expected with just one running.
  ASSERT_EQ(statuses.size(), 3u) << statuses;
  EXPECT_EQ(statuses[0]["state"], "stopped");  // "off" is not started
  EXPECT_EQ(statuses[1]["serverId"], good);
  EXPECT_EQ(statuses[1]["state"], "running");
  EXPECT_EQ(statuses[2]["serverId"], bad);
  // Unlike a failed manual start, a failure during the service start is kept as an error with its
  // cause, since no caller is there to receive it.
  EXPECT_EQ(statuses[2]["state"], "error");
  EXPECT_EQ(statuses[2]["detail"],
            "Startup failed: Failed to start MCP command 'bad': Command 'no-such-cmd-xyz' was not found on PATH. "
            "Install it or add it to PATH, restart Morvane, and try again.");
  program.stop();
}

TEST(McpRuntimeHeadless, ErrorOutputIsLoggedUpToItsCap) {
  TempFolder home;
  std::string id;
  {
    Program program(home);
    json config = fake_server("srv", "", home.path() / "record.jsonl");
    // The bars separate lines. With their newlines "a" and "bbbbbbb" take 2 + 8 = 10 bytes and
    // fill the cap of 10 exactly, so "c" is the first line to go over it.
    config["variables"].push_back(variable("FAKE_STDERR", "a|bbbbbbb|c"));
    id = save(program, config);
    // The program is stopped before its database is changed from outside, and a new one then reads
    // the changed row.
    program.stop();
  }
  // The page cannot set limits on a plain command; a stored policy can.
  app::testing::Database(home.path() / "com.morvane.desktop")
      .exec(fmt::format(R"(UPDATE mcp_servers SET sandbox_json = '{{"process":{{"maxStderrBytes":10}}}}' WHERE id = '{}')", id));
  Program program(home);
  ASSERT_EQ(program.ask("start_mcp_server", {{"id", id}})["ok"], true) << program.raw();
  program.ask("stop_mcp_server", {{"id", id}});
  program.stop();
  // Read after the stop, when the program can write no more.
  const std::string& err = program.stderr_text();
  EXPECT_THAT(err, ::testing::HasSubstr("[mcp] stderr srv: a\n"));
  EXPECT_THAT(err, ::testing::HasSubstr("[mcp] stderr srv: bbbbbbb\n"));
  const std::string cap = "[mcp] stderr srv: output exceeded 10 bytes; suppressing further stderr logs";
  // Equal first and last positions mean the notice was written at most once. Both are npos when it
  // is absent, which the next check rules out.
  EXPECT_EQ(err.find(cap), err.rfind(cap));
  EXPECT_NE(err.find(cap), std::string::npos) << err;
  EXPECT_EQ(err.find("[mcp] stderr srv: c"), std::string::npos);
  // The bare command name was found in the folder given by the configured PATH.
  EXPECT_THAT(err, ::testing::HasSubstr("[mcp] command srv resolved to " MORVANE_FAKE_MCP_DIR "/fake-mcp-stdio"));
}

TEST(McpRuntimeHeadless, DeletingARunningServerEndsItsProcess) {
  TempFolder home;
  Program program(home);
  const std::string id = save(program, fake_server("srv", "", home.path() / "record.jsonl"));
  auto status = program.ask("start_mcp_server", {{"id", id}});
  ASSERT_EQ(status["ok"], true) << program.raw();
  const pid_t pid = pid_in(status["value"]["detail"]);
  ASSERT_TRUE(process_exists(pid));
  // Deleted while running, with no stop before it: the delete itself has to end the process, and
  // do so before it answers.
  ASSERT_EQ(program.ask("delete_mcp_server", {{"id", id}})["ok"], true) << program.raw();
  EXPECT_FALSE(process_exists(pid));
  program.stop();
}

}  // namespace
}  // namespace morvane::mcp::mcp_runtime_headless_test
