// The browser tool through the built program: a model on the fake provider
// calls "internal.browser" and the test reads what the program told it.
// Debian's chromium is the real browser; pages come from fakes on loopback.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/browser_texts.hpp"
#include "web_tools_program.hpp"
#include "support/proc_files.hpp"

namespace morvane::connections::testing::browser_tool_headless_test {
namespace {

namespace fs = std::filesystem;
// Kept out of unity batches: the fixture's header names nlohmann::json `json`.
using nlohmann::json;

// Searched for in the body of a model request, as the sign that the tool is offered to the model.
constexpr const char* kBrowserGroup =
    "Internal Browser: isolated headless Chromium page control with refs for reading, clicking, and typing.";

// With reads of 4000 characters this gives pieces of 4000, 4000 and 2000, so the last read has no
// next offset.
const std::string kTenThousand(10000, 'w');

// Serves the test pages by path; a path it doesn't know gives nullopt. `recorder` is a base URL
// ending in a slash. Pages report what happened to them through their title, because the tool's
// text repeats the title.
std::optional<ScriptedResponse> page(const RecordedRequest& request, const std::string& recorder) {
  const auto html = [](const std::string& body) { return ScriptedResponse::text(200, body, "text/html"); };
  // The third button is hidden, so a correct element list has two entries.
  if (request.path == "/two-buttons")
    return html("<html><head><title>Two buttons</title></head><body><button>One</button><button>Two</button>"
                "<button style=\"display:none\">Hidden</button></body></html>");
  if (request.path == "/long") return html("<html><head><title>Long</title></head><body>" + kTenThousand + "</body></html>");
  // Submitting writes the field's value into the title between brackets, which makes stray spaces
  // visible, and preventDefault keeps the page from navigating away.
  if (request.path == "/form")
    return html("<html><head><title>Form</title></head><body><form onsubmit=\"event.preventDefault(); "
                "document.title = 'sent [' + this.q.value + ']';\"><input name=\"q\"></form></body></html>");
  if (request.path == "/click")
    return html("<html><head><title>Click me</title></head><body><button onclick=\"document.title = 'clicked'\">Go"
                "</button></body></html>");
  if (request.path == "/reaching-out")
    return html(fmt::format("<html><head><title>Reaching out</title></head><body><img src=\"{0}i.png\">"
                            "<script>fetch('{0}f').catch(() => {{}}); try {{ new WebSocket('{1}w'); }} "
                            "catch (e) {{}}</script></body></html>",
                            recorder, "ws" + recorder.substr(4)));
  if (request.path == "/to-recorder") return ScriptedResponse::text(302, "").with_header("Location", recorder);
  if (request.path == "/set-cookie")
    return html("<html><head><title>Set</title></head><body>set</body></html>").with_header("Set-Cookie", "k=v; Path=/");
  // Puts the Cookie header the server received into the title, so a test can tell whether the
  // cookie from /set-cookie came back.
  if (request.path == "/echo-cookie")
    return html("<html><head><title>" + request.header("cookie").value_or("no cookie") + "</title></head></html>");
  return std::nullopt;
}

// The browser's processes and profiles are found by the program's own
// temporary folder.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only the entries of /proc whose names are all digits are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The command line is searched as a whole, so a process counts as soon as any of its arguments
    // contains `text`.
    const std::string line = morvane::testing::read_proc_file("/proc/" + name + "/cmdline");
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  ::closedir(proc);
  return found;
}

// Whether `holds` comes true within ten seconds.
template <class Holds>
bool within_ten_seconds(Holds holds) {
  // The steady clock keeps the limit right if the system time changes. The condition is tried
  // before the deadline is looked at, so it is checked at least once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Waits instead of looking once, because processes may need a moment to go after a stop or a kill.
bool none_left(const std::string& text) {
  return within_ten_seconds([&] { return processes_naming(text).empty(); });
}

std::size_t profiles_in(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("morvane-browser-")) ++count;
  return count;
}

// The tool's whole result as the model read it: the record's output, or
// the error text of a failed call.
struct Told {
  // `error` decides which of the two counts: when it is set the call failed and `result` stays
  // unset.
  json result;
  std::string error;
  // Gives the error if there is one, otherwise the first content item's text, or an empty string
  // when there is no content. Tests can so compare successes and refusals in the same way.
  std::string text() const {
    if (!error.empty()) return error;
    const json content = result.value("content", json::array());
    return content.empty() ? std::string() : content[0].value("text", std::string());
  }
  json structured() const { return result.value("structuredContent", json()); }
};

class BrowserToolHeadlessTest : public ::testing::Test {
 protected:
  BrowserToolHeadlessTest() {
    site_.set_responder([this](const RecordedRequest& request) { return page(request, recorder_.url("/")); });
    local_.set_responder([this](const RecordedRequest& request) { return page(request, recorder_.url("/")); });
  }

  // Starts a program on the shared home and temporary folder. With an empty `allow_private` the
  // variable isn't passed at all. The revision goes up with each start, because a later program
  // finds the endpoint that an earlier one saved in the same home.
  std::unique_ptr<ChatProgram> start(const std::string& allow_private) {
    std::vector<std::pair<std::string, std::string>> env{{"TMPDIR", tmp_.path().string()},
                                                         {"MORVANE_TEST_RESOLVE", "site.test=127.0.0.2"},
                                                         {"MORVANE_TEST_PUBLIC_ADDRESS", "127.0.0.2"}};
    if (!allow_private.empty()) env.emplace_back("MORVANE_BROWSER_ALLOW_PRIVATE_NETWORK", allow_private);
    auto program = std::make_unique<ChatProgram>(home_, env);
    program->save_endpoint(model_, true, revision_++);
    return program;
  }

  // Opens a new conversation after enabling the tool and makes it the one call() sends to.
  void switch_on(ChatProgram& program) {
    program.value("save_browser_connection", {{"input", {{"enabled", true}}}});
    conversation_ = program.new_conversation();
  }

  // Runs each call in a run of its own (a failed call is fed back to the
  // model, and a run takes only a few of those), approving what a run waits
  // on, and returns what the model was told for each.
  std::vector<Told> call(ChatProgram& program, const std::vector<json>& calls) {
    std::vector<Told> told;
    for (const auto& arguments : calls) {
      // The counter belongs to the fixture, so ids stay unique over several call() rounds and an
      // output can't be mistaken for an earlier one.
      const std::string id = fmt::format("call_browser_{}", next_call_++);
      // Both replies are queued before the message goes out: the first makes the model call the
      // tool, the second ends the run once the output has come back.
      model_.enqueue(tool_call_reply("internal.browser", arguments, id));
      model_.enqueue(answer_reply("Done"));
      const auto before = model_.request_count();
      // Taken before sending, so no progress event of this run is missed and none of an earlier
      // run is matched.
      const std::size_t from = program.mark();
      program.value("send_message",
                    {{"conversationId", conversation_}, {"content", "Browse"}, {"runConfig", kPlainRun}});
      // The sequence number of the last approved wait. Each search starts again from `from`, and
      // without this number it would find the same waiting event over and over.
      std::int64_t after = 0;
      json progress;
      for (;;) {
        progress = program.wait_event(
            "agent-progress",
            [&](const json& p) {
              return p.value("sequence", std::int64_t{0}) > after &&
                     (p["status"] == "completed" || p["status"] == "waiting" || p["status"] == "failed");
            },
            from);
        if (progress.is_null() || progress["status"] != "waiting") break;
        after = progress["sequence"].get<std::int64_t>();
        program.value("approve_pending_write", {{"conversationId", conversation_}});
      }
      Told one;
      // A good run makes exactly two model requests, one answered with the tool call and one
      // carrying its output. Otherwise an empty entry is added, so the results still line up with
      // the calls by index.
      if (progress.is_null() || progress["status"] != "completed" || model_.request_count() != before + 2) {
        ADD_FAILURE() << arguments << ": the run did not come back to the model: " << progress;
        told.push_back(std::move(one));
        continue;
      }
      // Request `before` led to the tool call, so the one after it carries the tool's output.
      const std::string output = tool_output(model_.requests()[before + 1], id);
      // Parsing is told not to throw: output that isn't JSON gives a discarded value, which is no
      // object and so ends up as error text.
      const json record = json::parse(output, nullptr, false);
      if (record.is_object() && record.value("ok", false) == true) one.result = record.value("output", json());
      else one.error = tool_error(output).empty() ? output : tool_error(output);
      told.push_back(std::move(one));
    }
    return told;
  }

  std::string local(const std::string& path) const { return local_.url(path); }
  std::string site(const std::string& path) const { return fmt::format("http://site.test:{}{}", site_.port(), path); }

  TempFolder home_;
  TempFolder tmp_;
  FakeProviderServer model_;
  FakeProviderServer local_;
  FakeProviderServer site_{{.address = "127.0.0.2"}};
  ConnectionRecorder recorder_;
  std::string conversation_;
  std::uint64_t revision_ = 0;
  int next_call_ = 1;
};

// Follows the tool from not offered to offered, then sends calls that must be refused before a
// browser is launched. Status before and after, the recorder's count and the number of profile
// folders all have to show that nothing was started.
TEST_F(BrowserToolHeadlessTest, TheSwitchOffersTheToolAndRefusalsStartNoBrowser) {
  auto program = start("");
  conversation_ = program->new_conversation();
  model_.enqueue(answer_reply("Nothing to browse"));
  program->value("send_message", {{"conversationId", conversation_}, {"content", "Hi"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program->wait_progress("completed", "Run completed").is_null());
  EXPECT_EQ(model_.requests().back().body.find(kBrowserGroup), std::string::npos);

  switch_on(*program);
  // Has the model search for the tool, so that the search result shows up in its next request.
  model_.enqueue(ScriptedResponse::json(
      200, app::testing::responses_object(std::nullopt, {morvane::testing::function_call(
                                                            "call_find", "internal_capabilities_search",
                                                            {{"query", {"browser"}}})})
               .dump()));
  model_.enqueue(answer_reply("Found"));
  const auto before = model_.request_count();
  const auto mark = program->mark();
  program->value("send_message", {{"conversationId", conversation_}, {"content", "Find"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program->wait_progress("completed", "Run completed", mark).is_null());
  ASSERT_TRUE(model_.wait_for_requests(before + 2, app::testing::kBound));
  EXPECT_NE(model_.requests()[before].body.find(kBrowserGroup), std::string::npos);
  // Takes only what the second request adds to the first, so text that was already there can't
  // satisfy the check.
  const std::string found = new_texts(model_.requests()[before], model_.requests()[before + 1]);
  EXPECT_NE(found.find("internal.browser"), std::string::npos) << found;

  const std::string blocked(web::kBrowserPrivateTargetBlocked);
  // Pins the length of the message, so a change to its wording is noticed even though the other
  // checks use the same constant.
  EXPECT_EQ(blocked.size(), 179u);
  // Status comes first and last, so a browser launched by any call in between would show. "Open"
  // with a capital is an unknown command, while LOCALHOST in capitals is still recognised. The
  // recorder's URL is a real listening address, which makes the connection count below a true
  // test.
  const auto told = call(*program, {{{"command", "status"}},
                                    {{"command", "Open"}},
                                    {{"command", "  "}},
                                    {{"command", "open"}, {"url", "http://LOCALHOST:8080/"}},
                                    {{"command", "open"}, {"url", "http://[::1]/"}},
                                    {{"command", "open"}, {"url", "ftp://x/"}},
                                    {{"command", "open"}, {"url", recorder_.url("/")}},
                                    {{"command", "read"}},
                                    {{"command", "status"}}});
  ASSERT_EQ(told.size(), 9u);
  EXPECT_EQ(told[0].text(), "Browser running=false tabs=0 active=none.");
  EXPECT_EQ(told[0].structured(), json({{"command", "status"}, {"ok", true}, {"running", false}, {"tabCount", 0}}));
  EXPECT_EQ(told[0].result["metadata"],
            json({{"command", "status"}, {"tokenOptimized", true}, {"tool", "internal.browser"}}));
  EXPECT_EQ(told[0].result["isError"], false);
  EXPECT_EQ(told[1].text(), web::kBrowserUnknownCommand);
  EXPECT_EQ(told[2].text(), "command is required.");
  EXPECT_EQ(told[3].text(), web::kBrowserLocalhostBlocked);
  EXPECT_EQ(told[4].text(), blocked);
  EXPECT_EQ(told[5].text(), web::kBrowserOnlyHttp);
  EXPECT_EQ(told[6].text(), blocked);
  EXPECT_EQ(told[7].text(), web::kNoActiveTabOpenFirst);
  EXPECT_EQ(told[8].text(), "Browser running=false tabs=0 active=none.");
  EXPECT_EQ(recorder_.connection_count(), 0u);
  program->stop();
  EXPECT_EQ(profiles_in(tmp_.path()), 0u);

  // Only the exact spellings count as the switch.
  auto mixed_case = start("Yes");
  switch_on(*mixed_case);
  const auto refused = call(*mixed_case, {{{"command", "open"}, {"url", "http://LOCALHOST:8080/"}},
                                          {{"command", "status"}}});
  // "Yes" doesn't lift the block, so localhost is refused just as with no value.
  EXPECT_EQ(refused[0].text(), web::kBrowserLocalhostBlocked);
  EXPECT_EQ(refused[1].text(), "Browser running=false tabs=0 active=none.");
  mixed_case->stop();
  EXPECT_EQ(profiles_in(tmp_.path()), 0u);
}

// Goes through a whole browser session with private addresses allowed: opening, paged reading,
// typing, clicking, closing and stopping. Tab numbers are checked throughout, so the order of the
// calls matters.
TEST_F(BrowserToolHeadlessTest, OpenReadTypeAndStopOnLoopbackPagesWithTheSwitch) {
  auto program = start("1");
  switch_on(*program);
  auto told = call(*program, {{{"command", "open"}, {"url", local("/two-buttons")}, {"includeBrowserState", true}},
                              {{"command", "open"}, {"url", local("/long?token=abc123")}},
                              {{"command", "read"}, {"maxTextChars", 4000}},
                              {{"command", "read"}, {"maxTextChars", 4000}, {"offset", 4000}},
                              {{"command", "read"}, {"maxTextChars", 4000}, {"offset", 8000}},
                              {{"command", "read"}, {"tabId", "t9"}}});
  ASSERT_EQ(told.size(), 6u);
  const std::string first = told[0].text();
  EXPECT_TRUE(first.starts_with("Browser open on t1: Two buttons")) << first;
  EXPECT_NE(first.find("Interactive elements returned: 2."), std::string::npos) << first;
  const json opened = told[0].structured();
  EXPECT_EQ(opened["limits"], json({{"maxElements", 40}, {"maxTextChars", 1500}, {"verbosity", "compact"}}));
  // The hidden button is missing from the list, and the refs e1 and e2 follow the order of the
  // page.
  EXPECT_EQ(opened["page"]["elements"],
            json::parse(R"([{"label":"One","ref":"e1","role":"button"},{"label":"Two","ref":"e2","role":"button"}])"));
  EXPECT_EQ(opened["page"]["totalCandidateElements"], 2);
  // Chromium's sandbox doesn't work on every machine, so the test accepts either way of launching
  // and then checks that the log tells the same story as the result.
  const bool fallback = opened["browser"]["sandboxFallback"].get<bool>();
  EXPECT_EQ(opened["browser"]["activeTabId"], "t1");
  EXPECT_TRUE(told[1].text().starts_with("Browser open on t2: Long")) << told[1].text();
  EXPECT_EQ(told[2].structured()["page"]["nextOffset"], 4000);
  EXPECT_EQ(told[3].structured()["page"]["nextOffset"], 8000);
  // The third read starts at 8000 of 10000 characters, so 2000 come back and nextOffset is left
  // out.
  EXPECT_EQ(told[4].structured()["page"]["returnedChars"], 2000);
  EXPECT_FALSE(told[4].structured()["page"].contains("nextOffset"));
  EXPECT_NE(told[2].text().find("More text available. Next read offset: 4000."), std::string::npos);
  EXPECT_EQ(told[5].text(), "Browser tab 't9' was not found.");

  const std::string& err = program->child().stderr_text();
  if (fallback) {
    EXPECT_NE(err.find("[browser] sandbox launch failed, retrying without sandbox: "), std::string::npos) << err;
    EXPECT_NE(err.find("[browser] launched headless Chromium without sandbox"), std::string::npos) << err;
  } else {
    EXPECT_NE(err.find("[browser] launched headless Chromium with sandbox"), std::string::npos) << err;
  }
  // Diagnostic lines show no query: it may carry a token.
  EXPECT_EQ(err.find("abc123"), std::string::npos) << err;
  // The logged address also lacks the port, which is why this text goes straight from the host to
  // the path.
  EXPECT_NE(err.find("url=http://127.0.0.1/long"), std::string::npos) << err;
  // Two tabs are open by now, but they share one browser and one profile folder.
  EXPECT_EQ(profiles_in(tmp_.path()), 1u);
  EXPECT_FALSE(processes_naming(tmp_.path().string()).empty());

  // A second session in the same program. Closing a tab right after the stop reports that there is
  // none, and the next open is t1 again because a new browser starts its own numbering. Closing t2
  // then makes t1 active once more.
  told = call(*program, {{{"command", "stop"}},
                         {{"command", "close"}},
                         {{"command", "open"}, {"url", local("/form")}},
                         {{"command", "type"}, {"ref", "e1"}, {"text", "  abc  "}, {"submit", true}},
                         {{"command", "type"}, {"ref", "e1"}, {"text", "xyz"}, {"clear", true}, {"waitAfterMs", 0}},
                         {{"command", "press"}, {"text", "Enter"}},
                         {{"command", "open"}, {"url", local("/click")}},
                         {{"command", "click"}, {"ref", " e1 "}},
                         {{"command", "close"}},
                         {{"command", "close"}, {"tabId", "t1"}},
                         {{"command", "status"}}});
  ASSERT_EQ(told.size(), 11u);
  EXPECT_EQ(told[0].text(), "Stopped headless browser.");
  EXPECT_EQ(told[1].text(), web::kNoActiveTab);
  EXPECT_TRUE(told[2].text().starts_with("Browser open on t1: Form")) << told[2].text();
  // Submitting puts the value into the title; "[abc]" shows that the spaces around the typed text
  // were removed.
  EXPECT_TRUE(told[3].text().starts_with("Browser type on t1: sent [abc]")) << told[3].text();
  // The title still says abc because this call typed without submitting. Enter then sends xyz
  // alone, which shows that `clear` emptied the field first.
  EXPECT_TRUE(told[4].text().starts_with("Browser type on t1: sent [abc]")) << told[4].text();
  EXPECT_TRUE(told[5].text().starts_with("Browser press on t1: sent [xyz]")) << told[5].text();
  EXPECT_TRUE(told[6].text().starts_with("Browser open on t2: Click me")) << told[6].text();
  // The ref was given as " e1 ", so spaces around a ref are ignored too.
  EXPECT_TRUE(told[7].text().starts_with("Browser click on t2: clicked")) << told[7].text();
  EXPECT_EQ(told[8].text(), "Closed browser tab t2.");
  EXPECT_EQ(told[8].structured()["activeTabId"], "t1");
  EXPECT_EQ(told[9].structured(),
            json({{"activeTabId", nullptr}, {"closedTabId", "t1"}, {"command", "close"}, {"ok", true}}));
  // Closing the last tab leaves the browser running; only stop ends it.
  EXPECT_EQ(told[10].text(), "Browser running=true tabs=0 active=none.");

  // With the switch the page's own requests go out directly: the guarded
  // test below would see them if its guard let them through.
  told = call(*program, {{{"command", "open"}, {"url", local("/reaching-out")}}, {{"command", "stop"}}});
  // This is t3 although no tab was open, so numbers aren't reused while the same browser lives.
  EXPECT_TRUE(told[0].text().starts_with("Browser open on t3: Reaching out")) << told[0].text();
  EXPECT_GT(recorder_.connection_count(), 0u);
  EXPECT_EQ(told[1].text(), "Stopped headless browser.");
  // Waits for the processes to be gone, so the profile count that follows isn't taken while the
  // browser is still closing.
  EXPECT_TRUE(none_left(tmp_.path().string()));
  EXPECT_EQ(profiles_in(tmp_.path()), 0u);
  program->stop();
}

// Without the permission, pages on the address treated as public still open, but nothing they ask
// for may reach a loopback address. That covers the page's own image, fetch and WebSocket, a
// redirect, and a direct open.
TEST_F(BrowserToolHeadlessTest, WithoutTheSwitchEveryRequestOfThePageIsGuarded) {
  auto program = start("");
  switch_on(*program);
  const auto told = call(*program, {{{"command", "open"}, {"url", site("/reaching-out")}},
                                    {{"command", "open"}, {"url", site("/to-recorder")}},
                                    {{"command", "open"}, {"url", site("/set-cookie")}},
                                    {{"command", "open"}, {"url", site("/echo-cookie")}},
                                    {{"command", "open"}, {"url", local("/two-buttons")}}});
  ASSERT_EQ(told.size(), 5u);
  EXPECT_TRUE(told[0].text().starts_with("Browser open on t1: Reaching out")) << told[0].text();
  // The first address is allowed and only the redirect's target is not, so the check has to be
  // made again for each hop.
  EXPECT_EQ(told[1].text(), web::kBrowserPrivateTargetBlocked);
  // This is t2, not t3: the refused redirect used up no tab number.
  EXPECT_TRUE(told[2].text().starts_with("Browser open on t2: Set")) << told[2].text();
  // The cookie set in one tab is sent from another, so tabs share the cookies of their session.
  EXPECT_TRUE(told[3].text().starts_with("Browser open on t3: k=v")) << told[3].text();
  EXPECT_EQ(told[4].text(), web::kBrowserPrivateTargetBlocked);
  // Give the page's own requests time to have been made.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The same page does reach the recorder in the test above, so zero here is the guard's work and
  // not a page that never tried.
  EXPECT_EQ(recorder_.connection_count(), 0u);
  EXPECT_EQ(local_.request_count(), 0u);
  program->stop();
  EXPECT_TRUE(none_left(tmp_.path().string()));
  EXPECT_EQ(profiles_in(tmp_.path()), 0u);
}

// SIGKILL gives the program no chance to clean up, so the browser has to go away without its help.
TEST_F(BrowserToolHeadlessTest, TheBrowserDiesWithTheProgram) {
  auto program = start("1");
  switch_on(*program);
  const auto told = call(*program, {{{"command", "open"}, {"url", local("/two-buttons")}}});
  ASSERT_TRUE(told[0].text().starts_with("Browser open on t1")) << told[0].text();
  // Makes sure there were browser processes to begin with; otherwise the wait at the end would
  // pass without proving anything.
  ASSERT_FALSE(processes_naming(tmp_.path().string()).empty());
  ASSERT_TRUE(program->child().signal(SIGKILL));
  EXPECT_TRUE(none_left(tmp_.path().string()));
}

TEST_F(BrowserToolHeadlessTest, ALeftProfileIsRemovedAtTheNextStart) {
  auto program = start("1");
  switch_on(*program);
  const auto told = call(*program, {{{"command", "open"}, {"url", local("/two-buttons")}}});
  ASSERT_TRUE(told[0].text().starts_with("Browser open on t1")) << told[0].text();
  ASSERT_TRUE(program->child().signal(SIGKILL));
  // The browser must be gone before its folder is counted, or it could still be writing there.
  ASSERT_TRUE(none_left(tmp_.path().string()));
  // Its cookies and history stay behind until a program starts again.
  EXPECT_EQ(profiles_in(tmp_.path()), 1u);
  // Chromium's own temporary folders are inside the profile's.
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("morvane-browser-")) << entry.path();
  }
  // Lets go of the killed program before a new one starts on the same home and temporary folder.
  program.reset();
  auto again = start("1");
  // The sweep runs beside the start, not before its first answer.
  within_ten_seconds([&] { return profiles_in(tmp_.path()) == 0; });
  // The result of the wait is dropped because this check fails in the same case and also prints
  // how many folders are left.
  EXPECT_EQ(profiles_in(tmp_.path()), 0u);
  again->stop();
}

// Pages on the guarded path whose images trickle or are huge.
std::optional<ScriptedResponse> heavy_page(const RecordedRequest& request) {
  // Builds a page of numbered images, for example /big/0.png to /big/5.png for a count of 6.
  const auto images = [](const std::string& title, const std::string& prefix, int count) {
    std::string body = "<html><head><title>" + title + "</title></head><body>";
    for (int i = 0; i < count; ++i) body += "<img src=\"" + prefix + std::to_string(i) + ".png\">";
    return ScriptedResponse::text(200, body + "</body></html>", "text/html");
  };
  if (request.path == "/slow-images") return images("Slow", "/trickle/", 8);
  if (request.path == "/big-images") return images("Big", "/big/", 6);
  // A byte a second, for longer than any wait of the browser's.
  if (request.path.starts_with("/trickle/"))
    return ScriptedResponse::text(200, std::string(40, 'x'), "image/png").split_every(1).delayed({}, std::chrono::seconds(1));
  // Each image is 60 MiB sent in pieces of 1 MiB. Six of them make 360 MiB, more than the 256 MiB
  // of growth the test allows, so a program that kept them all would be caught.
  if (request.path.starts_with("/big/"))
    return ScriptedResponse::text(200, std::string(60u << 20, 'x'), "image/png").split_every(1u << 20);
  // Leaves other paths to the caller, which falls back to page().
  return std::nullopt;
}

TEST_F(BrowserToolHeadlessTest, ASlowOrHeavyPageHoldsNeitherOtherTabsNorMemory) {
  // Replaces the fixture's responder for this test, trying the heavy pages first and the usual
  // ones after.
  site_.set_responder([this](const RecordedRequest& request) {
    auto heavy = heavy_page(request);
    return heavy ? heavy : page(request, recorder_.url("/"));
  });
  auto program = start("");
  switch_on(*program);
  // An open may take the whole navigation time: the test asks the program
  // something meanwhile rather than wait on silence, and approves what the
  // run waits on. How long the run took, or none when it never ended.
  int next = 0;
  const auto open_and_wait = [&](const std::string& url) -> std::optional<std::chrono::steady_clock::duration> {
    model_.enqueue(tool_call_reply("internal.browser", {{"command", "open"}, {"url", url}}, fmt::format("call_open_{}", ++next)));
    model_.enqueue(answer_reply("Done"));
    const std::size_t from = program->mark();
    const auto started = std::chrono::steady_clock::now();
    program->value("send_message", {{"conversationId", conversation_}, {"content", "Browse"}, {"runConfig", kPlainRun}});
    std::int64_t approved = 0;
    // The ninety seconds are a last limit on a run that never ends; the real time limit is checked
    // by the caller.
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(90)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // The answer isn't used. Asking shows that the program still responds while the page loads,
      // and it keeps the exchange from falling silent.
      program->value("get_office_tool_state");
      // Every pass goes through all events since `from` again, so `approved` is what keeps one
      // wait from being approved twice.
      for (const auto& progress : program->events("agent-progress", from)) {
        // A failed run counts as ended too: the returned time says that the run is over, not that
        // the page opened.
        if (progress["status"] == "completed" || progress["status"] == "failed") {
          return std::chrono::steady_clock::now() - started;
        }
        const std::int64_t sequence = progress.value("sequence", std::int64_t{0});
        if (progress["status"] == "waiting" && sequence > approved) {
          approved = sequence;
          program->value("approve_pending_write", {{"conversationId", conversation_}});
        }
      }
    }
    return std::nullopt;
  };
  const auto slow = open_and_wait(site("/slow-images"));
  ASSERT_TRUE(slow.has_value()) << program->child().stderr_text();
  // An image takes about 40 seconds at a byte a second. The bound is on the whole run, with the
  // model's replies and the approval included.
  EXPECT_LT(*slow, std::chrono::seconds(45));
  // Another conversation, right after, while the images still trickle.
  conversation_ = program->new_conversation();
  auto told = call(*program, {{{"command", "open"}, {"url", site("/two-buttons")}}});
  // Checks only the title and not the tab number, which depends on how the slow open ended.
  EXPECT_NE(told[0].text().find(": Two buttons"), std::string::npos) << told[0].text();

  // A peak never goes down, so the difference to the later value is how far the program rose above
  // its earlier maximum. Only the program's own process is measured, not the browser's.
  const std::uint64_t before = app::testing::peak_rss(program->child().pid());
  const auto heavy = open_and_wait(site("/big-images"));
  ASSERT_TRUE(heavy.has_value()) << program->child().stderr_text();
  EXPECT_LT(app::testing::peak_rss(program->child().pid()) - before, 256u << 20);
  program->stop();
  EXPECT_EQ(profiles_in(tmp_.path()), 0u);
}

// Stop ends an open of a page that never answers: the navigation is
// stopped, the call closed as interrupted, and the next message is answered
// while the page is still held; no browser is left once the program ends.
TEST_F(BrowserToolHeadlessTest, StopEndsAnOpenOfAPageThatNeverAnswers) {
  auto program = start("1");
  switch_on(*program);
  // A separate server, so that the count of requests in flight concerns this page alone.
  FakeProviderServer never;
  never.enqueue(ScriptedResponse::text(200, "<html><body>late</body></html>", "text/html").held());
  model_.enqueue(tool_call_reply("internal.browser", {{"command", "open"}, {"url", never.url("/never")}}, "call_open"));
  // Meant for the second message: the first run is stopped before it can ask the model again.
  model_.enqueue(answer_reply("Answered after the stop"));
  const auto before = model_.request_count();
  program->value("send_message", {{"conversationId", conversation_}, {"content", "Browse"}, {"runConfig", kPlainRun}});
  // Approves whatever the run waits on and leaves the loop once the tool call is reported as
  // running. `after` skips waits that have been approved already.
  for (std::int64_t after = 0;;) {
    const json progress = program->wait_event("agent-progress", [&](const json& p) {
      return p.value("sequence", std::int64_t{0}) > after &&
             (p["status"] == "waiting" ||
              (p["progressEvent"]["kind"] == "tool_call" && p["progressEvent"]["status"] == "running"));
    });
    ASSERT_FALSE(progress.is_null());
    if (progress["status"] != "waiting") break;
    after = progress["sequence"].get<std::int64_t>();
    program->value("approve_pending_write", {{"conversationId", conversation_}});
  }
  // The page's request must have reached the server before the stop, so that a navigation really
  // under way is interrupted.
  ASSERT_TRUE(never.wait_for_in_flight(1, app::testing::kBound));
  program->value("stop_active_run", {{"conversationId", conversation_}});
  // Marked after the stop, so that only progress of the second message can satisfy the wait below.
  const auto mark = program->mark();
  program->value("send_message", {{"conversationId", conversation_}, {"content", "hi"}, {"runConfig", kPlainRun}});
  ASSERT_FALSE(program->wait_progress("completed", "Run completed", mark).is_null());
  EXPECT_EQ(never.in_flight(), 1u);  // still held when the answer came
  // Two requests in all: one from the stopped run and one from the new message. A third would mean
  // the stopped run had gone on.
  ASSERT_EQ(model_.request_count(), before + 2);
  // The new message's request has to carry an output for the old call too, and that output says it
  // was interrupted.
  EXPECT_NE(tool_output(model_.requests()[before + 1], "call_open").find("interrupted"), std::string::npos);
  // Released only after the checks, because the answer had to arrive while the page was still
  // held.
  never.release_held();
  program->stop();
  EXPECT_TRUE(none_left(tmp_.path().string()));
}

}  // namespace
}  // namespace morvane::connections::testing::browser_tool_headless_test
