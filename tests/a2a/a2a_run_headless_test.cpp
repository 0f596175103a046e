/*
 * Runs the whole program between two fakes, a model provider and an A2A peer, and follows one
 * delegated task from the model's tool call to the peer and back into the model's next request.
 * A2aRun does the setup: it saves the endpoint, saves and starts the agent, and opens a
 * conversation that its later calls share. Replies on both sides are scripted before the message
 * that uses them is sent. The tests then read progress events, the requests the fakes recorded and
 * the conversation state, for success, failure, user approval and a stopped run. The last test
 * puts a real Node peer in place of the fake agent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "a2a_agent.hpp"
#include "a2a_fake/a2a_fake.hpp"
#include "app/chat_program.hpp"
#include "text_patterns/text_patterns.hpp"

namespace morvane::a2a::a2a_run_headless_test {
namespace {

using app::testing::answer_reply;
using app::testing::ChatProgram;
using app::testing::function_call_outputs;
using app::testing::TempFolder;
using app::testing::tool_call_reply;
using morvane::testing::A2aFake;
using morvane::testing::FakeProviderServer;
using morvane::testing::ScriptedResponse;
using nlohmann::json;

const json kPlainRun = {{"streamingEnabled", false}};

// The program with a model endpoint on `provider` and the started agent "peer" at `card_url`.
class A2aRun {
 public:
  // Takes just the card's URL from the fake; the other constructor accepts a plain URL, so a peer
  // in a process of its own can be used as well.
  A2aRun(FakeProviderServer& provider, const A2aFake& agent, std::uint64_t timeout_seconds = 300)
      : A2aRun(provider, agent.card_url(), timeout_seconds) {}
  A2aRun(FakeProviderServer& provider, const std::string& card_url, std::uint64_t timeout_seconds = 300)
      : provider_(provider), program_(home_) {
    program_.save_endpoint(provider);
    // The id given back by the save is kept, since the tool name the model calls is "a2a-agent:"
    // followed by it.
    id_ = program_.value("save_a2a_agent",
                         {{"config",
                           {{"name", "peer"},
                            {"cardUrl", card_url},
                            {"enabled", true},
                            {"timeoutSeconds", timeout_seconds},
                            {"headers", json::array({{{"name", "X-Key"}, {"value", "k-7Qz"}, {"secret", true}}})}}}})["id"];
    // EXPECT and not ASSERT, because a fatal GoogleTest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(program_.value("start_a2a_agent", {{"id", id_}})["state"], "running");
    conversation_ = program_.new_conversation();
  }

  // Sends a message whose model calls the agent once ("call_<n>"), and waits
  // until the run stops running.
  json call_agent(const json& arguments, bool answer = true) {
    // Counted up before use, so the first call is "call_1" and last_call_id() gives the same text
    // afterwards.
    const std::string call_id = "call_" + std::to_string(++calls_);
    // Both model replies are queued before the message goes out: the first makes the tool call,
    // the second ends the run. Pass false for answer when the run is to pause for the user, as no
    // second model request follows until the decision; the test then queues that reply itself.
    provider_.enqueue(tool_call_reply("a2a-agent:" + id_, arguments, call_id));
    if (answer) provider_.enqueue(answer_reply("Done"));
    // Taken before sending, so the wait sees this run's events from the start and is not satisfied
    // by the end of an earlier run.
    const std::size_t mark = program_.mark();
    program_.value("send_message", {{"conversationId", conversation_}, {"content", "Ask the peer"}, {"runConfig", kPlainRun}});
    return program_.wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
  }

  // What the model got back for the last call, in the request after it.
  std::string last_output() {
    // Reads the newest provider request, so it is meaningful once the run has gone on past the
    // tool call. After call_agent with answer false that request is still the one that led to the
    // call.
    const auto requests = provider_.requests();
    return function_call_outputs(requests.back().body, calls_, 1)[0];
  }

  std::string last_call_id() const { return "call_" + std::to_string(calls_); }
  ChatProgram& program() { return program_; }
  const std::string& id() const { return id_; }
  const std::string& conversation() const { return conversation_; }

 private:
  // Held by reference, so the provider must outlive this object; the tests declare it first.
  FakeProviderServer& provider_;
  // Must stay declared above program_: members are built in this order and destroyed in reverse,
  // so the folder exists before the program starts and until it is gone.
  TempFolder home_;
  ChatProgram program_;
  std::string id_;
  std::string conversation_;
  int calls_ = 0;
};

// The blanks are deliberate input for the text sent to the peer: the task loses its outer spaces,
// the blank context adds no section, and the criteria follow under a heading, giving "sum
// 2+2\n\nSuccess criteria:\na number".
const json kSum = {{"task", "  sum 2+2 "}, {"context", " "}, {"successCriteria", "a number"}};

TEST(A2aRunHeadless, TheModelHandsWorkToTheStartedAgent) {
  FakeProviderServer provider;
  A2aFake agent;
  A2aRun run(provider, agent);
  // The send is answered with a task still at work, so the "4" the model receives has to come from
  // asking for the task again.
  agent.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_WORKING")}});
  agent.set_task(A2aFake::task("t1", "TASK_STATE_COMPLETED", {"4", "x"}));
  EXPECT_EQ(run.call_agent(kSum)["status"], "completed");


  const auto requests = provider.requests();
  // One request brought the tool call, the second carries its output back to the model.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body,
              ::testing::HasSubstr("A2A peer: peer agent delegation capability. Use internal.capabilities_search to "
                                   "discover matching agents when needed."));
  EXPECT_EQ(json::parse(run.last_output())["output"]["content"][0]["text"], "4") << requests[1].body;

  const auto sends = agent.rpc_requests();
  // A lower bound, since the number of polls may vary; the first entry is the SendMessage examined
  // below.
  ASSERT_GE(sends.size(), 2u);
  const auto headers = testing::our_headers(sends[0]);
  ASSERT_EQ(headers.size(), 5u) << ::testing::PrintToString(headers);
  EXPECT_EQ(headers[0], "X-Key: k-7Qz");
  EXPECT_EQ(headers[1], "A2A-Version: 1.0");
  EXPECT_EQ(headers[2], "Accept: application/json");
  EXPECT_EQ(headers[3], "Content-Type: application/json");
  EXPECT_TRUE(morvane::testing::whole_match(headers[4], "traceparent: 00-[0-9a-f]{32}-[0-9a-f]{16}-01"));
  const json body = json::parse(sends[0].body);
  EXPECT_TRUE(body["id"].get<std::string>().starts_with("rpc-"));
  EXPECT_EQ(body["params"]["message"]["parts"], json::parse(R"([{"text":"sum 2+2\n\nSuccess criteria:\na number"}])"));

  // A stopped agent is no longer offered.
  run.program().value("stop_a2a_agent", {{"id", run.id()}});
  provider.enqueue(answer_reply("Alone"));
  const std::size_t mark = run.program().mark();
  // A new conversation, so that text from the earlier run's history cannot put the peer's line
  // into this request.
  run.program().value("send_message", {{"conversationId", run.program().new_conversation()}, {"content", "Hi"}});
  run.program().wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
  EXPECT_THAT(provider.requests().back().body, ::testing::Not(::testing::HasSubstr("A2A peer:")));
  run.program().stop();
}

TEST(A2aRunHeadless, FailuresReachTheModelAsTheirTexts) {
  FakeProviderServer provider;
  A2aFake agent;
  A2aRun run(provider, agent);
  const std::string big = R"({"jsonrpc":"2.0","result":")" + std::string(17u << 20, 'x') + R"("})";
  // Each script runs just before its own call, and its text is looked for in the tool output the
  // model gets. The run itself goes on to the queued "Done".
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { agent.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_FAILED")}}); },
       "A2A task for 'peer' ended in state 'TASK_STATE_FAILED': No additional error detail was returned"},
      {[&] { agent.reply("SendMessage", ScriptedResponse::json(403, "{}")); },
       "A2A SendMessage authentication failed with HTTP 403"},
      {[&] { agent.error("SendMessage", -32602, "bad"); }, "A2A SendMessage JSON-RPC error -32602: bad"},
      {[&] {
         // The result holds a task as well, yet the statusUpdate beside it is enough to refuse the
         // whole payload.
         agent.result("SendMessage", {{"task", A2aFake::task("t1", "COMPLETED")}, {"statusUpdate", {{"taskId", "t1"}}}});
       },
       "A2A SendMessage protocol error: statusUpdate and artifactUpdate are streaming payloads"},
      {[&] { agent.reply("SendMessage", ScriptedResponse::json(200, big).split_every(1 << 20)); },
       "A2A SendMessage response was not valid JSON: "},
  };
  for (const auto& [script, text] : cases) {
    script();
    run.call_agent({{"task", "t"}});
    EXPECT_THAT(run.last_output(), ::testing::HasSubstr(text));
  }
  run.program().stop();
}

// How many results a provider request carries for one call.
std::size_t outputs_for(const std::string& body, const std::string& call_id) {
  std::size_t count = 0;
  const json request = json::parse(body);
  // The type is tested first, and && stops there for other items, so call_id is read from function
  // outputs alone. That matters because operator[] on a const json must not be given a missing
  // key. A match adds 1 to the count.
  for (const json& item : request["input"])
    count += item.value("type", "") == "function_call_output" && item["call_id"] == call_id;
  return count;
}

// A SendMessage result whose task "t1" has stopped to ask for input, with the given parts as its
// status message.
json input_required(const std::vector<json>& parts) {
  return {{"task", A2aFake::task("t1", "TASK_STATE_INPUT_REQUIRED", {}, A2aFake::status_message(parts))}};
}

// The action is padded and capitalised to show that it is normalised, while the padded approvalId
// has to return to the peer exactly as it came.
const json kApprovePart = {
    {"data", {{"type", "pelko.run_control"}, {"version", "1"}, {"actionRequired", " Approve "}, {"approvalId", " a1 "}}}};

TEST(A2aRunHeadless, ARunControlRequestWaitsForTheUsersDecision) {
  FakeProviderServer provider;
  A2aFake agent;
  A2aRun run(provider, agent);
  for (const std::string decision : {"approve", "reject"}) {
    agent.result("SendMessage", input_required({{{"text", "Delete it?"}}, kApprovePart}));
    // No model answer is queued, because the run has to stop at "waiting" until the decision is
    // made.
    ASSERT_EQ(run.call_agent(kSum, false)["status"], "waiting");
    const json pending = run.program().value("get_conversation_state", {{"id", run.conversation()}})["pendingCapabilityApproval"];
    // The quotes are escaped because the request is JSON text stored in a string, and dump()
    // escapes it once more.
    EXPECT_THAT(pending.dump(), ::testing::HasSubstr(R"(\"allowedActions\":[\"approve\",\"reject\"])")) << pending;
    EXPECT_THAT(pending.dump(), ::testing::HasSubstr(R"(\"approvalId\":\" a1 \")")) << pending;
    // The agent's request in its own words, not a destructive tool's warning.
    EXPECT_EQ(pending["effect"], "approval") << pending;
    EXPECT_EQ(pending["warnings"], json::array()) << pending;
    EXPECT_THAT(pending["summary"].get<std::string>(), ::testing::HasSubstr("The agent says: Delete it?")) << pending;

    // The first try meets a 503 and is sent again unchanged.
    agent.reply("SendMessage", ScriptedResponse::json(503, "{}"));
    // The text is a marker to search for later: "approved" in the first round, "rejectd" in the
    // second.
    agent.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_COMPLETED", {decision + "d"})}});
    provider.enqueue(answer_reply("Done"));
    const std::size_t mark = run.program().mark();
    // The fake's record spans both rounds, so this round's sends are counted from here: index
    // before is the try that met the 503, and the last one is the retry.
    const std::size_t before = agent.calls("SendMessage").size();
    run.program().value(decision + "_pending_write", {{"conversationId", run.conversation()}});
    const json ended = run.program().wait_event("agent-progress", [](const json& p) { return p["status"] != "running"; }, mark);
    EXPECT_EQ(ended["status"], "completed") << ended;
    const auto sends = agent.calls("SendMessage");
    ASSERT_EQ(sends.size(), before + 2);
    const json& message = sends.back()["params"]["message"];
    // The messages are compared whole, so a retry that built a fresh message with another id would
    // fail here.
    EXPECT_EQ(message, sends[before]["params"]["message"]);
    EXPECT_EQ(message["taskId"], "t1");
    EXPECT_EQ(message["contextId"], "ctx-1");
    EXPECT_EQ(message["parts"], json::array({{{"data",
                                               {{"type", "pelko.run_control"},
                                                {"version", "1"},
                                                {"action", decision},
                                                {"approvalId", " a1 "}}}}}));
    bool shown = false;
    for (const auto& event : run.program().events("agent-progress", mark)) shown |= event.dump().find(decision + "d") != std::string::npos;
    EXPECT_TRUE(shown) << "the remote outcome is shown in the run's progress";
    // The model's next request answers its call with the remote outcome, once.
    EXPECT_THAT(run.last_output(), ::testing::HasSubstr(decision + "d"));
    // Counted by call id, since the second round's request may also carry the first round's
    // output.
    EXPECT_EQ(outputs_for(provider.requests().back().body, run.last_call_id()), 1u);
  }

  // Two control parts in one message are ambiguous, so the call fails and the error goes to the
  // model without asking the user.
  agent.result("SendMessage", input_required({kApprovePart, kApprovePart}));
  run.call_agent({{"task", "t"}});
  EXPECT_THAT(run.last_output(), ::testing::HasSubstr("A2A run-control protocol error: status message contains multiple "
                                                      "pelko.run_control parts"));
  run.program().stop();
}

TEST(A2aRunHeadless, StoppingTheRunEndsTheWaitOnTheAgent) {
  FakeProviderServer provider;
  A2aFake agent;
  A2aRun run(provider, agent, 600);
  agent.result("SendMessage", {{"task", A2aFake::task("t1", "TASK_STATE_WORKING")}});
  // The task stays at work for good, so without the stop the wait could last up to the 600 second
  // timeout set above.
  agent.set_task(A2aFake::task("t1", "TASK_STATE_WORKING"));
  provider.enqueue(tool_call_reply("a2a-agent:" + run.id(), kSum));
  run.program().value("send_message", {{"conversationId", run.conversation()}, {"content", "Ask"}, {"runConfig", kPlainRun}});
  ASSERT_TRUE(agent.server().wait_for_requests(3, std::chrono::seconds(20)));  // card, SendMessage, a GetTask

  const json stopped = run.program().value("stop_active_run", {{"conversationId", run.conversation()}});
  EXPECT_EQ(stopped["activeRun"]["status"], "failed") << stopped;
  EXPECT_EQ(stopped["activeRun"]["summary"], "Stopped by user");
  // Counted after the stop has returned; a poll loop that outlived it would raise the number
  // during the sleep.
  const std::size_t polls = agent.calls("GetTask").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(agent.calls("GetTask").size(), polls) << "no GetTask after the stop";
  run.program().stop();
}

// An agent built on @a2a-js/sdk, from the npm prefix of test peers.
TEST(A2aRunHeadless, TheSdkPeerAnswersTheCall) {
  // The peer is an optional install, so its absence skips the test and does not fail it.
  if (!std::filesystem::exists(MORVANE_A2A_PEER_SDK))
    GTEST_SKIP() << "The A2A peer is not installed: run scripts/install-deps (make test does).";
  app::testing::ChildProcess peer("/usr/bin/node", {MORVANE_A2A_PEER_SCRIPT}, {{"PATH", "/usr/bin:/bin"}});
  const auto ready = peer.read_line(std::chrono::seconds(20));
  ASSERT_TRUE(ready && ready->starts_with("listening ")) << peer.stderr_text();
  // "listening " is 10 characters long, so substr(10) leaves the port: "listening 4312" gives
  // "4312". Reading that line first also ensures the peer is ready before the agent is started.
  const std::string card_url = "http://127.0.0.1:" + ready->substr(10) + "/card";

  FakeProviderServer provider;
  A2aRun run(provider, card_url);
  EXPECT_EQ(run.call_agent(kSum)["status"], "completed");
  const json output = json::parse(run.last_output());
  EXPECT_THAT(output["output"]["content"][0]["text"].get<std::string>(), ::testing::StartsWith("done: sum 2+2"))
      << output;
  run.program().stop();
}

}  // namespace
}  // namespace morvane::a2a::a2a_run_headless_test
