#include <gtest/gtest.h>

#include <string>

#include "app/chat_program.hpp"

namespace morvane::connections::testing {
namespace {

using app::testing::answer_reply;
using app::testing::ChatProgram;
using app::testing::TempFolder;
using app::testing::tool_call_reply;
using morvane::testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

const json kPlainRun = {{"streamingEnabled", false}};
constexpr const char* kWebGroup = "Internal Web: opt-in public web fetch and provider-backed search.";

json web_input(bool fetch, bool search) {
  return {{"input", {{"fetchEnabled", fetch}, {"searchEnabled", search}, {"searchProvider", "brave"}}}};
}

// A model that calls web_fetch on a page of "site.test" (127.0.0.2, known
// only to the program's test resolver), then answers.
class WebToolsHeadlessTest : public ::testing::Test {
 protected:
  WebToolsHeadlessTest()
      : program_(home_, {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2"}, {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"}}) {
    origin_.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.path != "/a/b") return std::nullopt;
      return ScriptedResponse::text(200, R"(<h2>Title</h2><p>un<b>believ</b>able <a href="/docs">D]</a></p>)",
                                    "text/html");
    });
    program_.save_endpoint(model_);
    conversation_ = program_.new_conversation();
  }
  ~WebToolsHeadlessTest() override { program_.stop(); }

  std::string site(const std::string& path) const { return fmt::format("http://site.test:{}{}", origin_.port(), path); }

  void run(const std::string& content) {
    program_.value("send_message", {{"conversationId", conversation_}, {"content", content}, {"runConfig", kPlainRun}});
  }

  TempFolder home_;
  FakeProviderServer model_;
  FakeProviderServer origin_{{.address = "127.0.0.2"}};
  ChatProgram program_;
  std::string conversation_;
};

TEST_F(WebToolsHeadlessTest, AModelFetchesAPageOnceTheWebConnectionIsOn) {
  // Both switches off: the web group is not offered.
  program_.value("save_web_connection", web_input(false, false));
  model_.enqueue(answer_reply("Nothing to fetch"));
  run("Hello");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  ASSERT_EQ(model_.request_count(), 1u);
  EXPECT_EQ(model_.requests()[0].body.find(kWebGroup), std::string::npos);

  // A new conversation: a conversation keeps the instructions of its first run.
  program_.value("save_web_connection", web_input(true, false));
  conversation_ = program_.new_conversation();
  const auto mark = program_.mark();
  model_.enqueue(tool_call_reply("internal.web.fetch", {{"url", site("/a/b")}}, "call_web_1"));
  model_.enqueue(answer_reply("Fetched"));
  run("Fetch the page");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed", mark).is_null());
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_NE(model_.requests()[1].body.find(kWebGroup), std::string::npos);
  const std::string result = model_.requests()[2].body;
  // The page's Markdown travels back to the model inside the tool result.
  EXPECT_NE(result.find("# Title"), std::string::npos) << result;
  EXPECT_NE(result.find("un believ able [D"), std::string::npos) << result;
  EXPECT_NE(result.find(site("/docs")), std::string::npos) << result;
  EXPECT_EQ(origin_.request_count(), 1u);
}

TEST_F(WebToolsHeadlessTest, SwitchingFetchOffWhileTheCallIsHeldRefusesIt) {
  program_.value("save_web_connection", web_input(true, true));
  model_.enqueue(tool_call_reply("internal.web.fetch", {{"url", site("/a/b")}}, "call_web_2").held());
  model_.enqueue(answer_reply("Refused"));
  run("Fetch the page");
  ASSERT_TRUE(model_.wait_for_requests(1, app::testing::kBound));
  program_.value("save_web_connection", web_input(false, true));
  model_.release_held();
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  ASSERT_EQ(model_.request_count(), 2u);
  EXPECT_NE(model_.requests()[1].body.find("Web Fetch is not enabled."), std::string::npos);
  EXPECT_EQ(origin_.request_count(), 0u);
}

}  // namespace
}  // namespace morvane::connections::testing
