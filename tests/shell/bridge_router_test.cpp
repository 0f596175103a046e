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
#include "utils/async/runtime.hpp"

namespace morvane::shell {
namespace {

class FakeActions : public WindowActions {
 public:
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override {
    calls.push_back("toggle_maximize");
    maximized = !maximized;
  }
  bool is_maximized() override { return maximized; }
  void start_dragging() override { calls.push_back("start_dragging"); }
  void request_close() override { calls.push_back("close"); }
  void destroy() override { calls.push_back("destroy"); }
  std::expected<void, std::string> open_url(std::string_view url) override {
    calls.push_back("open " + std::string(url));
    if (url.starts_with("tel:")) return std::unexpected(std::string("This address cannot be opened."));
    return {};
  }

  std::vector<std::string> calls;
  bool maximized = false;
};

class BridgeRouterTest : public ::testing::Test {
 protected:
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
      {{{"token", kToken}, {"kind", "invoke"}, {"cmd", "echo"}, {"args", {{"text", "hi"}}}},
       {{"ok", true}, {"value", "echo:hi"}}},
      {{{"token", kToken}, {"kind", "invoke"}, {"cmd", "refuse"}, {"args", nlohmann::json::object()}},
       {{"ok", false}, {"error", "no, thanks"}}},
      {{{"token", kToken}, {"kind", "invoke"}, {"cmd", "Echo"}, {"args", nlohmann::json::object()}},
       {{"ok", false}, {"error", "Command Echo not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    auto reply = send(c.message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
  }
  // Without arguments the command's own reading fails it; the body never runs.
  auto missing = send({{"token", kToken}, {"kind", "invoke"}, {"cmd", "echo"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->at("ok"), false);
  EXPECT_TRUE(missing->at("error").get<std::string>().starts_with("invalid args `text` for command `echo`"))
      << missing->dump();
}

TEST_F(BridgeRouterTest, MessagesWithoutTheWindowsTokenAreRefusedAndRunNothing) {
  const nlohmann::json messages[] = {
      {{"kind", "window"}, {"op", "destroy"}},
      {{"token", "0123456789abcdeF"}, {"kind", "window"}, {"op", "destroy"}},
      {{"token", ""}, {"kind", "open_url"}, {"url", "https://example.com/"}},
      {{"token", 12}, {"kind", "invoke"}, {"cmd", "echo"}, {"args", {{"text", "x"}}}},
  };
  for (const auto& message : messages) {
    auto reply = send(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (nlohmann::json{{"ok", false}, {"error", kBridgeRefused}})) << message.dump();
  }
  std::optional<std::string> raw;
  route_bridge_message("not json", kToken, dispatcher_, actions_, [&](std::string text) { raw = text; });
  ASSERT_TRUE(raw);
  EXPECT_EQ(nlohmann::json::parse(*raw).at("ok"), false);
  EXPECT_TRUE(actions_.calls.empty());
}

TEST_F(BridgeRouterTest, WindowOperationsAndTheOpenerReachTheWindow) {
  for (const char* op : {"minimize", "toggle_maximize", "start_dragging", "close", "destroy"}) {
    EXPECT_EQ(send({{"token", kToken}, {"kind", "window"}, {"op", op}}), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  }
  EXPECT_EQ(send({{"token", kToken}, {"kind", "window"}, {"op", "is_maximized"}}),
            (nlohmann::json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(send({{"token", kToken}, {"kind", "window"}, {"op", "set_size"}})->at("ok"), false);
  EXPECT_EQ(send({{"token", kToken}, {"kind", "open_url"}, {"url", "tel:123"}}),
            (nlohmann::json{{"ok", false}, {"error", "This address cannot be opened."}}));
  EXPECT_EQ(actions_.calls, (std::vector<std::string>{"minimize", "toggle_maximize", "start_dragging", "close",
                                                      "destroy", "open tel:123"}));
}

TEST(BridgeScriptTest, ScriptCarriesTheTokenAndEventsAreCallsWithJson) {
  const std::string token = new_bridge_token();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_NE(token, new_bridge_token());
  const std::string script = bridge_script(token);
  EXPECT_NE(script.find("const token = \"" + token + "\";"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers.morvane"), std::string::npos);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos) << "top frame only";
  EXPECT_EQ(event_script("agent-progress", R"({"seq":1})"),
            R"(window.__morvane_event && window.__morvane_event("agent-progress", {"seq":1});)");
  EXPECT_EQ(event_script("a\"b</script>", "null"),
            R"(window.__morvane_event && window.__morvane_event("a\"b</script>", null);)");
}

}  // namespace
}  // namespace morvane::shell
