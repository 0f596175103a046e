#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/chat_program.hpp"
#include "web/fetch_target_guard.hpp"
#include "web/web_fetch.hpp"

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
// only to the program's test resolver), then answers. The resolver also
// sends "localhost" and "x" to that page's server, so a refused name that
// was looked up and fetched anyway shows there; the recorder on 127.0.0.1
// is a private target nothing may reach.
class WebToolsHeadlessTest : public ::testing::Test {
 protected:
  WebToolsHeadlessTest()
      : program_(home_, {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2,localhost=127.0.0.2,x=127.0.0.2"},
                         {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"},
                         {"MORVANE_TEST_SERVICE_ORIGINS", "brave=" + brave_.base_url()}}) {
    brave_.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.path != "/res/v1/web/search") return std::nullopt;
      if (request.header("x-subscription-token") != "bsk-headless-1") return ScriptedResponse::json(401, "{}");
      return ScriptedResponse::json(200, R"({"web":{"results":[{"title":"Rust","url":"https://r.test/"}]}})");
    });
    origin_.set_responder([this](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      const std::string& path = request.path;
      if (path.starts_with("/hop/")) {
        const int n = std::stoi(path.substr(5));
        if (n == 0) return ScriptedResponse::text(200, "arrived", "text/plain");
        return ScriptedResponse::text(302, "").with_header("Location", fmt::format("/hop/{}", n - 1));
      }
      if (path == "/to-recorder") return ScriptedResponse::text(302, "").with_header("Location", recorder_.url("/"));
      if (path == "/no-location") return ScriptedResponse::text(302, "");
      if (path == "/missing") return ScriptedResponse::text(404, "nope");
      if (path != "/a/b") return std::nullopt;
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
  FakeProviderServer brave_;
  FakeProviderServer model_;
  FakeProviderServer origin_{{.address = "127.0.0.2"}};
  FakeProviderServer recorder_;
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

TEST_F(WebToolsHeadlessTest, SwitchingTheWebToolsOffWhileTheCallIsHeldRefusesIt) {
  struct Case {
    json saved_while_held;
    std::string refusal;
  };
  const Case cases[] = {{web_input(false, true), "Web Fetch is not enabled."},
                        {web_input(false, false), "Web connection is not enabled."}};
  std::uint64_t revision = 1;
  for (const auto& c : cases) {
    // A model of its own for each case: a released fake holds no more answers.
    FakeProviderServer model;
    program_.save_endpoint(model, true, revision++);
    program_.value("save_web_connection", web_input(true, true));
    conversation_ = program_.new_conversation();
    const auto mark = program_.mark();
    model.enqueue(tool_call_reply("internal.web.fetch", {{"url", site("/a/b")}}, "call_held").held());
    model.enqueue(answer_reply("Refused"));
    run("Fetch the page");
    ASSERT_TRUE(model.wait_for_requests(1, app::testing::kBound));
    program_.value("save_web_connection", c.saved_while_held);
    model.release_held();
    ASSERT_FALSE(program_.wait_progress("completed", "Run completed", mark).is_null());
    ASSERT_EQ(model.request_count(), 2u);
    EXPECT_NE(model.requests()[1].body.find(c.refusal), std::string::npos) << c.refusal;
  }
  EXPECT_EQ(origin_.request_count(), 0u);
}

void collect_strings(const json& value, std::set<std::string>& out) {
  if (value.is_string()) out.insert(value.get<std::string>());
  if (value.is_structured())
    for (const auto& item : value) collect_strings(item, out);
}

// The texts a model request carries that the one before it did not: the
// calls and tool results of the turn in between.
std::string new_texts(const RecordedRequest& before, const RecordedRequest& after) {
  std::set<std::string> seen, now;
  collect_strings(json::parse(before.body), seen);
  collect_strings(json::parse(after.body), now);
  std::string out;
  for (const auto& text : now)
    if (!seen.contains(text)) out += text + "\n";
  return out;
}

// What the model was told for one call: the tool output of `call_id` in a
// later request, as text.
std::string tool_output(const RecordedRequest& request, const std::string& call_id) {
  for (const auto& item : json::parse(request.body).value("input", json::array()))
    if (item.value("type", "") == "function_call_output" && item.value("call_id", "") == call_id)
      return item["output"].is_string() ? item["output"].get<std::string>() : item["output"].dump();
  return "no output for " + call_id;
}

struct FetchCase {
  json arguments;
  std::string text;
};

// A run of its own for each case, so no refusal can stand in for another;
// the call's output must carry the case's text.
void expect_fetch_outputs(ChatProgram& program, FakeProviderServer& model, const std::string& conversation,
                          const std::vector<FetchCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string call_id = fmt::format("call_f{}", i);
    const auto mark = program.mark();
    const auto before = model.request_count();
    model.enqueue(tool_call_reply("internal.web.fetch", cases[i].arguments, call_id));
    model.enqueue(answer_reply("Done"));
    program.value("send_message",
                  {{"conversationId", conversation}, {"content", "Fetch this"}, {"runConfig", kPlainRun}});
    ASSERT_FALSE(program.wait_progress("completed", "Run completed", mark).is_null()) << cases[i].arguments;
    ASSERT_EQ(model.request_count(), before + 2);
    const std::string output = tool_output(model.requests()[before + 1], call_id);
    EXPECT_NE(output.find(cases[i].text), std::string::npos) << cases[i].arguments << "\n" << output;
  }
}

TEST_F(WebToolsHeadlessTest, RefusedFetchesReachNoServer) {
  program_.value("save_web_connection", web_input(true, false));
  const std::string localhost = fmt::format("http://LOCALHOST:{}/a/b", origin_.port());
  const std::string private_text(web::kPrivateTargetBlocked);
  expect_fetch_outputs(program_, model_, conversation_,
                       {{{{"url", localhost}}, std::string(web::kLocalhostBlocked)},
                        {{{"url", "http://[::1]/"}}, private_text},
                        {{{"url", "http://[::ffff:10.0.0.1]/"}}, private_text},
                        {{{"url", "http://0.1.2.3/"}}, private_text},
                        {{{"url", recorder_.url("/")}}, private_text},
                        {{{"url", fmt::format("ftp://x:{}/a/b", origin_.port())}}, std::string(web::kOnlyHttpAllowed)},
                        {{{"url", site("/a/b")}, {"extractMode", "Markdown"}}, std::string(web::kExtractModeInvalid)},
                        {{{"url", 5}}, std::string(web::kUrlRequired)}});
  EXPECT_EQ(origin_.request_count(), 0u);
  EXPECT_EQ(recorder_.request_count(), 0u);
}

TEST_F(WebToolsHeadlessTest, RedirectsAreFollowedWithTheTargetCheckOnEveryHop) {
  program_.value("save_web_connection", web_input(true, false));
  expect_fetch_outputs(program_, model_, conversation_,
                       {{{{"url", site("/hop/5")}}, fmt::format(R"("url":"{}")", site("/hop/0"))},
                        {{{"url", site("/hop/6")}}, std::string(web::kTooManyRedirects)},
                        {{{"url", site("/to-recorder")}}, std::string(web::kPrivateTargetBlocked)},
                        {{{"url", site("/no-location")}}, std::string(web::kRedirectWithoutLocation)},
                        {{{"url", site("/missing")}}, "Fetch failed with HTTP status 404."}});
  EXPECT_EQ(recorder_.request_count(), 0u);
}

TEST_F(WebToolsHeadlessTest, AFetchTakesNoProxyFromTheEnvironment) {
  // The model on 127.0.0.1 bypasses the proxy; a fetch that took it would
  // reach the recorder instead of site.test.
  TempFolder home;
  FakeProviderServer model;
  ChatProgram program(home, {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2"},
                             {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"},
                             {"http_proxy", recorder_.base_url()},
                             {"https_proxy", recorder_.base_url()},
                             {"no_proxy", "127.0.0.1"}});
  program.save_endpoint(model);
  program.value("save_web_connection", web_input(true, false));
  expect_fetch_outputs(program, model, program.new_conversation(), {{{{"url", site("/hop/1")}}, "arrived"}});
  program.stop();
  EXPECT_EQ(recorder_.request_count(), 0u);
  EXPECT_EQ(origin_.request_count(), 2u);
}

TEST_F(WebToolsHeadlessTest, CapabilitySearchFindsOnlyTheSwitchedOnWebTool) {
  program_.value("save_web_connection", web_input(true, false));
  model_.enqueue(ScriptedResponse::json(
      200, app::testing::responses_object(std::nullopt, {morvane::testing::function_call(
                                                            "call_find", "internal_capabilities_search",
                                                            {{"query", {"web"}}})})
               .dump()));
  model_.enqueue(answer_reply("Found"));
  run("Which web tools are there?");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  ASSERT_EQ(model_.request_count(), 2u);
  const std::string found = new_texts(model_.requests()[0], model_.requests()[1]);
  EXPECT_NE(found.find("internal.web.fetch"), std::string::npos) << found;
  EXPECT_NE(found.find("web_fetch"), std::string::npos) << found;
  EXPECT_EQ(found.find("internal.web.search"), std::string::npos) << found;
}

TEST_F(WebToolsHeadlessTest, ASearchIsAnsweredFromTheCacheTheSecondTime) {
  program_.value("save_web_connection",
                 {{"input",
                   {{"fetchEnabled", false}, {"searchEnabled", true}, {"searchProvider", "brave"},
                    {"apiKey", "bsk-headless-1"}}}});
  model_.enqueue(tool_call_reply("internal.web.search", {{"query", "rust"}}, "call_s1"));
  model_.enqueue(tool_call_reply("internal.web.search", {{"query", " rust "}}, "call_s2"));
  model_.enqueue(answer_reply("Searched"));
  run("Search twice");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_EQ(brave_.request_count(), 1u);
  const std::string first = new_texts(model_.requests()[0], model_.requests()[1]);
  const std::string second = new_texts(model_.requests()[1], model_.requests()[2]);
  EXPECT_NE(first.find("https://r.test/"), std::string::npos) << first;
  EXPECT_EQ(second.find("bsk-headless-1"), std::string::npos) << second;
  const auto cached = [](const std::string& text) { return text.find(R"("cached":true)") != std::string::npos; };
  EXPECT_FALSE(cached(first)) << first;
  EXPECT_TRUE(cached(second)) << second;
}

}  // namespace
}  // namespace morvane::connections::testing
