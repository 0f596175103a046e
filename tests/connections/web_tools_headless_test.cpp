/*
 * Drives the built program from the model's tool call to the answer, and checks when web tools are
 * offered, refused, cached, stopped or added to a running conversation. A test saves the web
 * settings, queues the model's replies in the order they will be used, starts a run and waits for
 * its progress event. It then reads the requests the model received, since a tool's result travels
 * in the request after the call. Request and connection counts on the page server and the recorder
 * show whether a refused fetch touched the network.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "web/fetch_target_guard.hpp"
#include "web/web_fetch.hpp"
#include "web/web_tool_definitions.hpp"
#include "web_tools_program.hpp"

namespace morvane::connections::testing {
namespace {

TEST_F(WebToolsHeadlessTest, AModelFetchesAPageOnceTheWebConnectionIsOn) {
  // Both switches off: the web group is not offered.
  program_.value("save_web_connection", web_input(false, false));
  // Replies are queued before the run starts, because the program asks the model as soon as the
  // message is sent.
  model_.enqueue(answer_reply("Nothing to fetch"));
  run("Hello");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  ASSERT_EQ(model_.request_count(), 1u);
  EXPECT_EQ(model_.requests()[0].body.find(kWebGroup), std::string::npos);

  // A new conversation: a conversation keeps the instructions of its first run.
  program_.value("save_web_connection", web_input(true, false));
  conversation_ = program_.new_conversation();
  // Taken before the run, so that the wait below can't be satisfied by the first run's completion.
  const auto mark = program_.mark();
  model_.enqueue(tool_call_reply("internal.web.fetch", {{"url", site("/a/b")}}, "call_web_1"));
  model_.enqueue(answer_reply("Fetched"));
  run("Fetch the page");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed", mark).is_null());
  // One request came from the first run and two from this one: the call, then the follow-up
  // carrying its result.
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_NE(model_.requests()[1].body.find(kWebGroup), std::string::npos);
  const std::string result = model_.requests()[2].body;
  // The page's Markdown travels back to the model inside the tool result.
  EXPECT_NE(result.find("# Title"), std::string::npos) << result;
  // The search text stops before the link's backslash, which JSON escaping would change in the raw
  // body.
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
    // The model is new in each case, so the endpoint has to be saved again; the revision passed is
    // 1 for the first case and 2 for the second.
    program_.save_endpoint(model, true, revision++);
    // Both tools are switched on again, since the previous case ended with fetch off.
    program_.value("save_web_connection", web_input(true, true));
    conversation_ = program_.new_conversation();
    const auto mark = program_.mark();
    model.enqueue(tool_call_reply("internal.web.fetch", {{"url", site("/a/b")}}, "call_held").held());
    model.enqueue(answer_reply("Refused"));
    run("Fetch the page");
    // The request must have arrived before the settings change. Only then was the run started with
    // fetch enabled, so the refusal has to come from a check made at the time of the call.
    ASSERT_TRUE(model.wait_for_requests(1, app::testing::kBound));
    program_.value("save_web_connection", c.saved_while_held);
    model.release_held();
    ASSERT_FALSE(program_.wait_progress("completed", "Run completed", mark).is_null());
    ASSERT_EQ(model.request_count(), 2u);
    EXPECT_NE(model.requests()[1].body.find(c.refusal), std::string::npos) << c.refusal;
  }
  // Neither case may reach the page, even though both runs began with fetch allowed.
  EXPECT_EQ(origin_.request_count(), 0u);
}

TEST_F(WebToolsHeadlessTest, RefusedFetchesReachNoServer) {
  program_.value("save_web_connection", web_input(true, false));
  // The capitals show that the name is matched without regard to case. The test resolver sends
  // localhost to the page server, so a lookup that slipped through would be counted there.
  const std::string localhost = fmt::format("http://LOCALHOST:{}/a/b", origin_.port());
  const std::string private_text(web::kPrivateTargetBlocked);
  // The targets include IPv6 loopback and an IPv4 private address written in mapped IPv6 form.
  // "Markdown" is refused because the mode is case-sensitive, and a url of the wrong type gets a
  // different message from a missing one.
  expect_fetch_outputs(program_, model_, conversation_,
                       {{{{"url", localhost}}, std::string(web::kLocalhostBlocked)},
                        {{{"url", "http://[::1]/"}}, private_text},
                        {{{"url", "http://[::ffff:10.0.0.1]/"}}, private_text},
                        {{{"url", "http://0.1.2.3/"}}, private_text},
                        {{{"url", recorder_.url("/")}}, private_text},
                        {{{"url", fmt::format("ftp://x:{}/a/b", origin_.port())}}, std::string(web::kOnlyHttpAllowed)},
                        {{{"url", site("/a/b")}, {"extractMode", "Markdown"}}, std::string(web::kExtractModeInvalid)},
                        {{{"url", 5}}, std::string(web::kUrlRequired)},
                        // The framework's argument check answers a missing url first.
                        {json::object(), "Tool 'internal.web.fetch' is missing required argument 'url'."}});
  EXPECT_EQ(origin_.request_count(), 0u);
  // Connections are counted, not requests, so even an opened and abandoned socket would fail the
  // test.
  EXPECT_EQ(recorder_.connection_count(), 0u);
}

TEST_F(WebToolsHeadlessTest, RedirectsAreFollowedWithTheTargetCheckOnEveryHop) {
  program_.value("save_web_connection", web_input(true, false));
  // Five redirects are allowed: /hop/5 counts down to /hop/0, and the result reports that final
  // address, not the one asked for.
  expect_fetch_results(
      program_, model_, conversation_,
      {{{{"url", site("/hop/5")}}, {{"status", 200}, {"url", site("/hop/0")}, {"content", "arrived"}}}});
  // One hop more, /hop/6, is over the limit. The redirect to the recorder starts from a permitted
  // page, so only a check on the redirect's own target can stop it.
  expect_fetch_outputs(program_, model_, conversation_,
                       {{{{"url", site("/hop/6")}}, std::string(web::kTooManyRedirects)},
                        {{{"url", site("/to-recorder")}}, std::string(web::kPrivateTargetBlocked)},
                        {{{"url", site("/no-location")}}, std::string(web::kRedirectWithoutLocation)},
                        {{{"url", site("/missing")}}, "Fetch failed with HTTP status 404."}});
  EXPECT_EQ(recorder_.connection_count(), 0u);
}

TEST_F(WebToolsHeadlessTest, AFetchTakesNoProxyNorTheBrowsersPrivateNetworkSwitchFromTheEnvironment) {
  // The model on 127.0.0.1 bypasses the proxy; a fetch that took it would
  // reach the recorder instead of site.test. The browser's switch to allow
  // private targets is not the fetch's.
  TempFolder home;
  FakeProviderServer model;
  // A separate program is started because these variables have to be in its environment from the
  // start.
  ChatProgram program(home, {{"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2"},
                             {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"},
                             {"MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK", "1"},
                             {"http_proxy", recorder_.base_url()},
                             {"https_proxy", recorder_.base_url()},
                             {"no_proxy", "127.0.0.1"}});
  program.save_endpoint(model);
  program.value("save_web_connection", web_input(true, false));
  expect_fetch_outputs(program, model, program.new_conversation(),
                       {{{{"url", site("/hop/1")}}, "arrived"},
                        {{{"url", recorder_.url("/")}}, std::string(web::kPrivateTargetBlocked)}});
  program.stop();
  EXPECT_EQ(recorder_.connection_count(), 0u);
  // The two requests are /hop/1 and the /hop/0 it redirects to; the blocked target adds none.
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
  // Only the texts added since the first request are searched, so tool names already present in
  // the instructions can't make the checks pass.
  const std::string found = new_texts(model_.requests()[0], model_.requests()[1]);
  EXPECT_NE(found.find("internal.web.fetch"), std::string::npos) << found;
  EXPECT_NE(found.find("web_fetch"), std::string::npos) << found;
  const std::string description = web::web_fetch_tool_definition()[0].description;
  // Pins the length of the description; a change to its wording has to be matched here.
  EXPECT_EQ(description.size(), 285u);
  EXPECT_NE(found.find(description), std::string::npos) << found;
  EXPECT_EQ(found.find("internal.web.search"), std::string::npos) << found;
}

TEST_F(WebToolsHeadlessTest, ASearchIsAnsweredFromTheCacheTheSecondTime) {
  program_.value("save_web_connection",
                 {{"input",
                   {{"fetchEnabled", false}, {"searchEnabled", true}, {"searchProvider", "brave"},
                    {"apiKey", kBraveKey}}}});
  model_.enqueue(tool_call_reply("internal.web.search", {{"query", "rust"}}, "call_s1"));
  // The blanks are trimmed before the cache lookup, so " rust " finds the entry stored for "rust".
  model_.enqueue(tool_call_reply("internal.web.search", {{"query", " rust "}}, "call_s2"));
  model_.enqueue(answer_reply("Searched"));
  run("Search twice");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  // Both calls belong to one run: two requests that each got a call, and a third that got the
  // final answer.
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_EQ(search_.request_count(), 1u);
  const std::string first = new_texts(model_.requests()[0], model_.requests()[1]);
  // The second difference leaves out what the first call already added, so its "cached":true can
  // only come from the second call.
  const std::string second = new_texts(model_.requests()[1], model_.requests()[2]);
  EXPECT_NE(first.find("https://r.test/"), std::string::npos) << first;
  EXPECT_EQ(second.find(kBraveKey), std::string::npos) << second;
  // Plain quotes match here because new_texts returns parsed strings, with the body's own JSON
  // escaping removed.
  const auto cached = [](const std::string& text) { return text.find(R"("cached":true)") != std::string::npos; };
  EXPECT_FALSE(cached(first)) << first;
  EXPECT_TRUE(cached(second)) << second;
}

// Stop ends a fetch of a page that never answers: the transfer is dropped,
// the call closed as interrupted, and the next message is answered while
// the page is still held.
TEST_F(WebToolsHeadlessTest, StopEndsAFetchOfAPageThatNeverAnswers) {
  FakeProviderServer slow{{.address = "127.0.0.2"}};
  slow.enqueue(ScriptedResponse::json(200, "{}").held());
  program_.value("save_web_connection", web_input(true, false));
  const std::string url = fmt::format("http://site.test:{}/never", slow.port());
  model_.enqueue(tool_call_reply("internal.web.fetch", {{"url", url}}, "call_never"));
  // This reply is meant for the second message: the stopped run must not go back to the model and
  // use it up.
  model_.enqueue(answer_reply("Answered after the stop"));
  run("Fetch the page");
  // Stopping earlier could end the run before the fetch began, and the test would no longer cover
  // a transfer in progress.
  ASSERT_TRUE(slow.wait_for_in_flight(1, app::testing::kBound));
  program_.value("stop_active_run", {{"conversationId", conversation_}});
  // Marked after the stop, so the wait below looks for the completion of the "hi" run.
  const auto mark = program_.mark();
  run("hi");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed", mark).is_null());
  ASSERT_EQ(model_.request_count(), 2u);
  const std::string next = model_.requests()[1].body;
  // The stopped call still gets an output in the next request, so the conversation doesn't carry a
  // call without a result.
  EXPECT_NE(tool_output(model_.requests()[1], "call_never").find("interrupted"), std::string::npos) << next;
  EXPECT_EQ(slow.in_flight(), 1u);  // still held when the answer came
  // Released only after the in-flight check above, which needs the page to be still unanswered.
  slow.release_held();
}

// The tool groups follow the settings at each run's start: web tools
// switched on after a conversation's first run are offered to its second,
// which opens a new epoch instead of rewriting the exposed prefix; a third
// run with the same settings stays in that epoch.
TEST_F(WebToolsHeadlessTest, WebToolsSwitchedOnLaterReachTheConversationThroughANewEpoch) {
  program_.value("save_web_connection", web_input(false, false));
  model_.enqueue(answer_reply("Nothing to fetch"));
  run("Hello");
  ASSERT_FALSE(program_.wait_progress("completed", "Run completed").is_null());
  // The epoch each model request was assembled in, as the program logs it.
  const auto epochs = [&] {
    std::set<std::string> seen;
    const std::string log = program_.child().stderr_text();
    // Including the conversation's id keeps the epochs of other sessions out of the count.
    const std::string marker = "session=" + conversation_ + " epoch=";
    // The epoch is the text between the marker and the next space. Being a set, seen counts an
    // epoch once however many requests were logged in it.
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
      seen.insert(log.substr(at + marker.size(), log.find(' ', at + marker.size()) - at - marker.size()));
    return seen.size();
  };
  EXPECT_EQ(epochs(), 1u);

  program_.value("save_web_connection", web_input(true, false));
  auto mark = program_.mark();
  model_.enqueue(tool_call_reply("internal.web.fetch", {{"url", site("/a/b")}}, "call_web_later"));
  model_.enqueue(answer_reply("Fetched"));
  run("Fetch the page");
  // Waits for any status other than "running", so a failed run ends the wait at once and the
  // assertion prints its event.
  const json second = program_.wait_event(
      "agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
  ASSERT_EQ(second["status"], "completed") << second;
  ASSERT_EQ(model_.request_count(), 3u);
  EXPECT_NE(model_.requests()[1].body.find(kWebGroup), std::string::npos);
  EXPECT_NE(model_.requests()[2].body.find("# Title"), std::string::npos);
  // Two model requests were made in this run, yet only one epoch was added.
  EXPECT_EQ(epochs(), 2u);

  // A fresh mark is needed, or the second run's completed event would satisfy the next wait.
  mark = program_.mark();
  model_.enqueue(answer_reply("Same settings"));
  run("Again");
  const json third = program_.wait_event(
      "agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
  ASSERT_EQ(third["status"], "completed") << third;
  EXPECT_EQ(epochs(), 2u);
}

}  // namespace
}  // namespace morvane::connections::testing
