/*
 * Exercises McpRuntime and its helpers directly, without the program around them. Server records
 * are built in memory and handed to start_server; later calls name the server by its id, and
 * errors come back as values whose exact text is checked. Stdio cases launch the scripted server,
 * while HTTP cases queue answers on a fake server before the start, in the order the runtime will
 * ask for them. The remaining tests cover the PATH search, the effect drawn from tool annotations
 * and the filling of header templates.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "fake_provider/fake_provider_server.hpp"
#include "mcp/mcp.hpp"
#include "tools/parallel_tool_batch.hpp"
#include "utils/async/cancellation_token.hpp"
#include "secrets/secret_db_fixture.hpp"

namespace morvane::mcp::mcp_runtime_test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The two flags say that the value is not a secret and that it is configured.
McpVariableRecord plain(std::string name, std::string value) {
  return McpVariableRecord{std::move(name), std::move(value), false, true};
}

class McpRuntimeTest : public secrets::testing::SecretDbTest {
 protected:
  // Each call builds a separate McpRuntime over the fixture's database, secret store and folder,
  // so a test keeps one in a variable and uses it for start, call and stop.
  McpRuntime runtime() const { return McpRuntime(db(), store(), folder_); }

  // The record is never saved to the database; start_server takes what it needs from the record
  // itself. The id is the same for each mode.
  static McpServerRecord fake(const std::string& mode) {
    McpServerRecord server;
    server.id = "mcp-1";
    server.name = "srv";
    server.transport = "stdio";
    server.stdio_launch_mode = "command";
    server.command = "fake-mcp-stdio";
    server.variables = {plain("PATH", MORVANE_FAKE_MCP_DIR), plain("FAKE_MODE", mode)};
    return server;
  }

  // Expects a successful result with at least one content item, so callers assert success before
  // using it.
  static std::string text_of(const json& result) { return result["content"][0]["text"].get<std::string>(); }
};

TEST_F(McpRuntimeTest, ALogLineBeforeAReplyFailsThatCallOnlyAndTheLateReplyIsSkipped) {
  const auto rt = runtime();
  const auto server = fake("hello");
  ASSERT_TRUE(rt.start_server(server));
  // The log line comes first, so this call takes it for its reply and fails, while the real reply
  // stays unread in the pipe. The server is not stopped by this and can still be called.
  auto failed = rt.call(server.id, server.name, "echo", {{"message", "hi"}});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("Failed to invoke 'srv.echo': Failed to parse MCP stdout as JSON: "));
  EXPECT_THAT(failed.error(), ::testing::EndsWith("; raw line: hello"));
  // The next call reads past the earlier reply, which its id does not match
  // (and past the next log line, which fails it in turn).
  auto next = rt.call(server.id, server.name, "echo", {{"message", "again"}});
  ASSERT_FALSE(next);
  // Taking the late reply for its own would have made this call succeed with the text for "hi".
  // Failing on the second hello shows that the reply was passed over.
  EXPECT_THAT(next.error(), ::testing::EndsWith("; raw line: hello"));
  (void)rt.stop_server(server);
}

TEST_F(McpRuntimeTest, APlainCommandGetsConfiguredVariablesButNoInheritedSecrets) {
  ::setenv("GITHUB_TOKEN", "gh-secret", 1);
  // The token is already in the test's own environment here, since a child gets its environment at
  // launch and a later setenv could prove nothing.
  const auto rt = runtime();
  auto server = fake("");
  server.variables.push_back(plain("API_TOKEN", "configured"));
  ASSERT_TRUE(rt.start_server(server));
  // The tool answers with what the server process itself sees, so "(unset)" means the variable
  // never reached it.
  auto inherited = rt.call(server.id, server.name, "get-env", {{"name", "GITHUB_TOKEN"}});
  ASSERT_TRUE(inherited) << inherited.error();
  EXPECT_EQ(text_of(*inherited), "(unset)");
  auto configured = rt.call(server.id, server.name, "get-env", {{"name", "API_TOKEN"}});
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(text_of(*configured), "configured");
  auto echo = rt.call(server.id, server.name, "echo", {{"message", "hi"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(text_of(*echo), "Echo: hi");
  ::unsetenv("GITHUB_TOKEN");
  (void)rt.stop_server(server);
  // After the stop the call is refused before it is tried, so the text lacks the "Failed to
  // invoke" prefix.
  EXPECT_EQ(rt.call(server.id, server.name, "echo", {}).error(), "MCP server 'srv' is not running");
}

TEST_F(McpRuntimeTest, OnlyAbsolutePathEntriesAreSearched) {
  const fs::path here = folder_ / "cwd";
  fs::create_directories(here / "rel");
  // The planted files are real, runnable scripts. Not finding them can then only come from the
  // PATH rule, not from missing permissions.
  for (const fs::path& planted : {here / "srvtool", here / "rel" / "srvtool"}) {
    std::ofstream(planted) << "#!/bin/sh\nexit 0\n";
    fs::permissions(planted, fs::perms::owner_all);
  }
  const fs::path before = fs::current_path();
  fs::current_path(here);
  // ":rel" has two entries: an empty one, which by Unix custom means the current folder, and a
  // relative one. Each would lead to a planted file if it were searched.
  auto spawned = spawn_mcp_command("srvtool", {}, {{"PATH", ":rel"}}, folder_ / "work");
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in the wrong folder.
  fs::current_path(before);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(),
            "Command 'srvtool' was not found on PATH. Install it or add it to PATH, restart Morvane, and try again.");
}

TEST_F(McpRuntimeTest, StartFailuresNameTheirCause) {
  const auto rt = runtime();
  auto no_command = fake("");
  no_command.command.reset();
  auto upper = fake("");
  // Transport names are matched by case: "url" is known, "URL" is not.
  upper.transport = "URL";
  auto sandboxed = fake("");
  // An "executable" server runs in a sandbox, and its path must resolve to a real file before that
  // can be set up.
  sandboxed.stdio_launch_mode = "executable";
  sandboxed.command = "/nope/srv";
  auto secret = fake("");
  // A secret with neither a value in the record nor one marked as configured; the start names the
  // variable instead of launching without it.
  secret.variables.push_back(McpVariableRecord{"KEY", std::nullopt, true, false});
  const std::vector<std::pair<McpServerRecord, std::string>> cases = {
      {no_command, "This MCP server does not have a command path"},
      {upper, "Unsupported MCP transport 'URL'"},
      {sandboxed,
       "Failed to start sandboxed MCP 'srv': MCP executable '/nope/srv' could not be resolved for sandboxing: No such "
       "file or directory"},
      {secret, "MCP variable 'KEY' for 'srv' is a secret but has no configured value"},
  };
  for (const auto& [server, text] : cases) {
    auto started = rt.start_server(server);
    ASSERT_FALSE(started) << text;
    EXPECT_EQ(started.error(), text);
  }
  // The failed starts all used this id, yet the status is plainly stopped with no detail: a failed
  // start leaves no trace in the runtime.
  auto statuses = rt.list_statuses({fake("")});
  ASSERT_TRUE(statuses);
  EXPECT_EQ((*statuses)[0].state, "stopped");
  EXPECT_EQ((*statuses)[0].detail, std::nullopt);
}

// The destructive hint is looked at before the read-only one, and a hint counts only as a boolean
// true, so "yes" falls back to may_write. An array is read by position, with the read-only hint
// first, but only when it has four entries; the one with three gives may_write.
TEST(McpToolEffects, AnnotationsDecideTheEffect) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"destructiveHint":true,"readOnlyHint":true})", "destructive"},
      {R"({"readOnlyHint":true})", "read_only"},
      {R"({"readOnlyHint":"yes"})", "may_write"},
      {R"({})", "may_write"},
      {R"(null)", "may_write"},
      {R"([true,null,null,null])", "read_only"},
      {R"([true,null,null])", "may_write"},
      {R"({"title":"x","readOnlyHint":true})", "read_only"},
  };
  for (const auto& [annotations, effect] : cases) {
    const json value = json::parse(annotations);
    EXPECT_EQ(parse_mcp_tool_annotations(&value), effect) << annotations;
  }
  // A null pointer stands for a tool without annotations and gives the same cautious answer as a
  // JSON null.
  EXPECT_EQ(parse_mcp_tool_annotations(nullptr), "may_write");
}

TEST(McpHeaderTemplates, FillReferencesAndNameWhatIsMissing) {
  // EMPTY is defined but blank, which must render as nothing and not count as missing. REF holds
  // text that looks like a reference, to show that filled-in values are not expanded a second
  // time.
  const McpVariables values{{"TOKEN", "t0k"}, {"EMPTY", ""}, {"REF", "${TOKEN}"}};
  const std::vector<std::pair<std::string, std::string>> rendered = {
      {"Bearer ${TOKEN}", "Bearer t0k"}, {"${TOKEN}${TOKEN}", "t0kt0k"}, {"a${EMPTY}b", "ab"},
      {"${REF}", "${TOKEN}"},           {"lone } and $x", "lone } and $x"},
  };
  // value_or("!") turns an error into a text that no case expects, so an unwanted failure shows up
  // as a mismatch.
  for (const auto& [in, out] : rendered) EXPECT_EQ(render_mcp_header_template(in, values).value_or("!"), out) << in;
  EXPECT_EQ(render_mcp_header_template("${MISSING}", values).error(),
            "MCP header template references missing variable 'MISSING'");
  // The name is taken exactly as written between the braces, spaces included, so " TOKEN " is not
  // TOKEN.
  EXPECT_EQ(render_mcp_header_template("${ TOKEN }", values).error(),
            "MCP header template references missing variable ' TOKEN '");
  EXPECT_EQ(render_mcp_header_template("x ${TOKEN", values).error(),
            "MCP header template 'x ${TOKEN' has an unclosed variable");
}

// The answers are queued before the requests exist, so ids are given ahead: 1 for initialize, 2
// for tools/list, 3 for the first call. Notifications use up none.
std::string reply(int id, const json& result) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}.dump();
}

// A stopped call to an HTTP server ends at once: the transfer is aborted
// while the server still holds the call, and the server is told which
// request was given up.
TEST_F(McpRuntimeTest, AStoppedHttpCallEndsAtOnceAndTellsTheServer) {
  morvane::testing::FakeProviderServer server;
  const json tools = {{"tools", json::array({{{"name", "wait"}, {"inputSchema", json::object()}}})}};
  // Five answers in the order the requests arrive: initialize, the initialized notice, tools/list,
  // the call, which is held back, and the cancel notice.
  server.enqueue(morvane::testing::ScriptedResponse::json(200, reply(1, {{"protocolVersion", "2025-06-18"}})));
  server.enqueue(morvane::testing::ScriptedResponse::text(202, "", "text/plain"));
  server.enqueue(morvane::testing::ScriptedResponse::json(200, reply(2, tools)));
  server.enqueue(morvane::testing::ScriptedResponse::json(200, reply(3, json::object())).held());
  server.enqueue(morvane::testing::ScriptedResponse::text(202, "", "text/plain"));
  McpServerRecord record;
  record.id = "mcp-h";
  record.name = "srv";
  record.transport = "url";
  record.url = server.url("/mcp");
  const auto rt = runtime();
  ASSERT_TRUE(rt.start_server(record));
  async::CancellationToken stop;
  std::thread stopper([&] {
    // The fourth request is the tool call. Cancelling before it has arrived would stop a call the
    // server never saw, and there would be no held transfer to abort.
    server.wait_for_requests(4, std::chrono::seconds(10));
    stop.cancel();
  });
  auto cut = rt.call(record.id, record.name, "wait", json::object(), &stop);
  const auto stopped_at = std::chrono::steady_clock::now();
  // Joined before the first assertion: a failing ASSERT returns, and destroying a joinable
  // std::thread ends the whole test program.
  stopper.join();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), tools::tool_execution_cancelled_text);
  // The notice may reach the server after call has returned, so it is waited for, within the same
  // second that the next check allows.
  EXPECT_TRUE(server.wait_for_requests(5, std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(1));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const json notice = json::parse(requests[4].body);
  EXPECT_EQ(notice["method"], "notifications/cancelled");
  // The id of the held call, so the server can tell which request was given up.
  EXPECT_EQ(notice["params"]["requestId"], 3);
  // The notice is recorded before its own answer has gone out: let that end.
  for (int i = 0; i < 100 && server.in_flight() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(server.in_flight(), 1u) << "the server still holds the call";
  // Lets the held answer finish so that the server is not left with an open request at the end.
  server.release_held();
}

TEST_F(McpRuntimeTest, AnHttpServerKeepsItsSessionAndFillsItsHeaders) {
  morvane::testing::FakeProviderServer server;
  const json tools = {{"tools", json::array({{{"name", "echo"}, {"inputSchema", json::object()}}})}};
  // The session id is handed out with the initialize answer; from then on the client has to send
  // it.
  server.enqueue(morvane::testing::ScriptedResponse::json(200, reply(1, {{"protocolVersion", "2025-06-18"}}))
                     .with_header("Mcp-Session-Id", "s1"));
  server.enqueue(morvane::testing::ScriptedResponse::text(202, "", "text/plain"));
  // The tool list comes as an event stream this time, while initialize was answered in plain JSON:
  // both forms must be understood.
  server.enqueue(morvane::testing::ScriptedResponse::sse({{reply(2, tools)}}));
  server.enqueue(morvane::testing::ScriptedResponse::text(404, "nope"));

  McpServerRecord record;
  record.id = "mcp-h";
  record.name = "srv";
  record.transport = "url";
  record.url = server.url("/mcp");
  record.variables = {McpVariableRecord{"TOKEN", std::nullopt, true, true}};
  record.headers = {McpHeaderTemplateRecord{"Authorization", "Bearer ${TOKEN}"}};
  // The record holds no value for the secret, so the start has to fetch it from the store, under a
  // key made from the server id and the variable name. It must be there before start_server runs.
  ASSERT_TRUE(secrets::secret_upsert(store(), mcp_variable_secret_key(record.id, "TOKEN"), "tok-9"));
  const auto rt = runtime();
  auto started = rt.start_server(record);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->detail, "HTTP endpoint initialized - 1 tools discovered");
  auto failed = rt.call(record.id, record.name, "echo", {{"message", "hi"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to invoke 'srv.echo': MCP request to '" + server.url("/mcp") + "' returned HTTP 404: nope");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first request cannot carry a session id, as the server gives one only in its reply.
  EXPECT_EQ(requests[0].header("mcp-session-id"), std::nullopt);
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("mcp-session-id"), "s1") << i;
  // The filled header and the protocol version go out with all four requests, initialize included.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), "Bearer tok-9");
    EXPECT_EQ(request.header("mcp-protocol-version"), "2025-06-18");
  }
  EXPECT_EQ(json::parse(requests[3].body)["id"], 3);

  // A reply over the cap is named too large with its size; a bad one is
  // quoted by its head only.
  server.enqueue(morvane::testing::ScriptedResponse::json(200, std::string(20u << 20, ' ') + "{}"));
  // Queued after the oversized answer, so the next call meets the size limit and the one after it
  // this unparsable text.
  server.enqueue(morvane::testing::ScriptedResponse::json(200, std::string(8000, 'x')));
  auto huge = rt.call(record.id, record.name, "echo", json::object());
  ASSERT_FALSE(huge);
  // 20 x 1048576 = 20971520 spaces plus the 2 bytes of "{}" make 20971522, over the limit of 16 x
  // 1048576 = 16777216. Leading spaces are legal JSON, so size alone is the reason for the
  // failure.
  EXPECT_EQ(huge.error(), "Failed to invoke 'srv.echo': MCP response from '" + server.url("/mcp") +
                              "' is too large (20971522 bytes; the limit is 16777216 bytes)");
  auto bad = rt.call(record.id, record.name, "echo", json::object());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), ::testing::HasSubstr("was invalid JSON"));
  // Of the 8000 characters the first 512 are quoted, with an ellipsis for the rest; the size check
  // below keeps the whole message short.
  EXPECT_THAT(bad.error(), ::testing::EndsWith(std::string(512, 'x') + "…"));
  EXPECT_LT(bad.error().size(), 1200u);

  record.headers = {McpHeaderTemplateRecord{"X-Key", "${MISSING}"}};
  // The first server is still running, so another id is used to get a fresh start and not its
  // stored status.
  record.id = "mcp-h2";
  record.variables.clear();
  EXPECT_EQ(rt.start_server(record).error(), "MCP header template references missing variable 'MISSING'");
}

}  // namespace
}  // namespace morvane::mcp::mcp_runtime_test
