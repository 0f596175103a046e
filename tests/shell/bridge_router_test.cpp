/*
 * Checks how messages from the page are routed: program commands go to a dispatcher, shell
 * commands to the window's actions, and a message without the right token is turned away. The
 * fixture sends JSON through route_bridge_message and parses the reply, while a fake window
 * records the actions it is asked for. Tests of refusals look at both, since a refused message
 * must also leave the window untouched. The last test covers the script text that brings the token
 * and events into the page.
 */
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_builders.hpp"
#include "app/dispatcher.hpp"
#include "shell/window/bridge_router.hpp"
#include "shell/window/bridge_script.hpp"
#include "shell/window/shell_permissions.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::shell {
namespace {

// Performs nothing real and appends one entry to calls per method call, so a test can prove that
// an action ran or that none did.
class FakeActions : public WindowActions {
 public:
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override {
    calls.push_back("toggle_maximize");
    // The flag flips so that a later is_maximized query has state to report: after one toggle from
    // false it answers true.
    maximized = !maximized;
  }
  void start_dragging() override { calls.push_back("start_dragging"); }
  void request_close() override { calls.push_back("close"); }
  void destroy() override { calls.push_back("destroy"); }
  nlohmann::json query(std::string_view name, const nlohmann::json& args) override {
    calls.push_back("query " + std::string(name));
    // This query answers a bare boolean; the others echo their name and arguments, which shows
    // that the arguments came through unchanged.
    if (name == "is_maximized") return maximized;
    return {{"query", name}, {"args", args}};
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    calls.push_back("open " + std::string(url));
    if (url.starts_with("tel:")) return std::unexpected(std::string("This address cannot be opened."));
    return {};
  }
  void restart() override { calls.push_back("restart"); }

  std::vector<std::string> calls;
  bool maximized = false;
};

class BridgeRouterTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so runtime_ must stay declared before dispatcher_,
  // which receives it here. table() is static and needs no member.
  BridgeRouterTest() : runtime_(async::RuntimeOptions{1, 1}), dispatcher_(table(), runtime_, app::AppHandle()) {}

  static app::CommandTable table() {
    app::CommandTable commands;
    commands.add(app::sync_command(
        "echo", [](std::string text) -> std::expected<std::string, std::string> { return "echo:" + text; },
        app::page_arg<std::string>("text")));
    commands.add(app::sync_command(
        "refuse", []() -> std::expected<void, std::string> { return std::unexpected(std::string("no, thanks")); }));
    return commands;
  }

  // The reply to one message, which every route answers at once here.
  std::optional<nlohmann::json> send(const nlohmann::json& message) {
    // The callback writes to this local by reference, so the route must answer before send
    // returns. An empty result means that no answer came.
    std::optional<std::string> reply;
    route_bridge_message(message.dump(), kToken, dispatcher_, actions_, [&](std::string text) { reply = text; });
    if (!reply) return std::nullopt;
    return nlohmann::json::parse(*reply);
  }

  static constexpr const char* kToken = "0123456789abcdef";
  async::Runtime runtime_;
  app::Dispatcher dispatcher_;
  FakeActions actions_;
};

TEST_F(BridgeRouterTest, CommandsGoToTheDispatcherAndAnswerAsOkOrError) {
  struct Case {
    nlohmann::json message;
    nlohmann::json reply;
  };
  const Case cases[] = {
      {{{"token", kToken}, {"cmd", "echo"}, {"args", {{"text", "hi"}}}},
       {{"ok", true}, {"value", "echo:hi"}}},
      {{{"token", kToken}, {"cmd", "refuse"}, {"args", nlohmann::json::object()}},
       {{"ok", false}, {"error", "no, thanks"}}},
      {{{"token", kToken}, {"cmd", "Echo"}, {"args", nlohmann::json::object()}},
       {{"ok", false}, {"error", "Command Echo not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    auto reply = send(c.message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }
  // Without arguments the command's own reading fails it; the body never runs.
  auto missing = send({{"token", kToken}, {"cmd", "echo"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at("ok"), false);
  EXPECT_TRUE(missing->at("error").get<std::string>().starts_with("invalid args `text` for command `echo`"))
      << missing->dump();
}

TEST_F(BridgeRouterTest, MessagesWithoutTheWindowsTokenAreRefusedAndRunNothing) {
  // These have no token, a token that differs only in the case of its last letter, an empty one,
  // and a number instead of a string. The first three name actions that the fake would record, so
  // the empty record at the end shows that none was carried out.
  const nlohmann::json messages[] = {
      {{"cmd", "plugin:window|destroy"}},
      {{"token", "0123456789abcdeF"}, {"cmd", "plugin:window|destroy"}},
      {{"token", ""}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", "https://example.com/"}}}},
      {{"token", 12}, {"cmd", "echo"}, {"args", {{"text", "x"}}}},
  };
  for (const auto& message : messages) {
    auto reply = send(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (nlohmann::json{{"ok", false}, {"error", kBridgeRefused}})) << message.dump();
  }
  // send can only produce valid JSON, so text that does not parse is given to the route directly.
  // It must still be answered.
  std::optional<std::string> raw;
  route_bridge_message("not json", kToken, dispatcher_, actions_, [&](std::string text) { raw = text; });
  ASSERT_TRUE(raw);
  EXPECT_EQ(nlohmann::json::parse(*raw).at("ok"), false);
  EXPECT_TRUE(actions_.calls.empty());
}

// The token is spelled out because kToken is a protected member of the fixture, out of reach here.
// The two texts must stay equal, or these calls would be refused.
nlohmann::json shell_call(std::string cmd, nlohmann::json args = nlohmann::json::object()) {
  return {{"token", "0123456789abcdef"}, {"cmd", std::move(cmd)}, {"args", std::move(args)}};
}

TEST_F(BridgeRouterTest, TheWindowsGrantedShellCommandsRun) {
  for (const char* op : {"minimize", "toggle_maximize", "start_dragging", "close", "destroy"}) {
    EXPECT_EQ(send(shell_call(std::string("plugin:window|") + op)), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  }
  EXPECT_EQ(send(shell_call("plugin:window|is_maximized")), (nlohmann::json{{"ok", true}, {"value", true}}));
  // Every window query the page may call reaches the window, with its arguments.
  ASSERT_EQ(granted_window_queries().size(), 28u);
  for (auto query : granted_window_queries()) {
    // Already asked above, and its boolean reply would not match the echoed form expected below.
    if (query == "is_maximized") continue;
    const nlohmann::json args = {{"x", 10}, {"y", 20}};
    EXPECT_EQ(send(shell_call("plugin:window|" + std::string(query), args)),
              (nlohmann::json{{"ok", true}, {"value", {{"query", query}, {"args", args}}}}))
        << query;
  }
  // These succeed without reaching the window, which is why the total at the end has no term for
  // them.
  for (const char* event : {"plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_EQ(send(shell_call(event)), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  }
  EXPECT_EQ(send(shell_call("plugin:opener|open_url", {{"url", "tel:123"}})),
            (nlohmann::json{{"ok", false}, {"error", "This address cannot be opened."}}));
  EXPECT_EQ(send(shell_call("plugin:opener|open_url", {{"url", "https://example.com/"}})),
            (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(send(shell_call("plugin:process|restart")), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(actions_.calls.back(), "restart");
  // Five window actions, 28 queries (is_maximized once and 27 in the loop), two open_url calls,
  // the refused tel: one included, and one restart make 36.
  EXPECT_EQ(actions_.calls.size(), 5u + 28u + 2u + 1u);
}

TEST_F(BridgeRouterTest, ShellCommandsOutsideTheGrantAreRefusedAndRunNothing) {
  // The error names only the part after the bar: "plugin:window|set_size" is reported as set_size.
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:window|set_size", "Command set_size not allowed by ACL"},
      {"plugin:window|maximize", "Command maximize not allowed by ACL"},
      {"plugin:window|frobnicate", "Command frobnicate not allowed by ACL"},
      {"plugin:webview|print", "Command print not allowed by ACL"},
      {"plugin:event|emit", "Command emit not allowed by ACL"},
      {"plugin:event|emit_to", "Command emit_to not allowed by ACL"},
      {"plugin:process|exit", "Command exit not allowed by ACL"},
      {"plugin:updater|check", "Command check not allowed by ACL"},
      {"plugin:updater|download_and_install", "Command download_and_install not allowed by ACL"},
      {"plugin:opener|reveal_item_in_dir", "Command reveal_item_in_dir not allowed by ACL"},
  };
  for (const auto& [cmd, text] : cases) {
    EXPECT_EQ(send(shell_call(cmd)), (nlohmann::json{{"ok", false}, {"error", text}})) << cmd;
  }
  EXPECT_TRUE(actions_.calls.empty());
  // Only the window "main" holds the grant.
  EXPECT_TRUE(shell_command_allowed(*parse_shell_command("plugin:window|minimize"), "main"));
  EXPECT_FALSE(shell_command_allowed(*parse_shell_command("plugin:window|minimize"), "other"));
  EXPECT_FALSE(parse_shell_command("window|minimize").has_value()) << "a program command";
}

TEST(BridgeScriptTest, ScriptCarriesTheTokenAndEventsAreCallsWithJson) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_NE(token, new_bridge_token());
  const std::string script = bridge_script(token);
  EXPECT_NE(script.find("const token = \"" + token + "\";"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.morvane"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos) << "top frame only";
  // The name is written as a JSON string and the payload is pasted in as it stands, so a caller
  // must pass valid JSON. The leading check skips the call while the page has not defined its
  // handler.
  EXPECT_EQ(event_script("agent-progress", R"({"seq":1})"),
            R"(window.__morvane_event && window.__morvane_event("agent-progress", {"seq":1});)");
  // A quote in the name is escaped so that it cannot end the string early, while "</script>"
  // passes unchanged.
  EXPECT_EQ(event_script("a\"b</script>", "null"),
            R"(window.__morvane_event && window.__morvane_event("a\"b</script>", null);)");
}

}  // namespace
}  // namespace morvane::shell
