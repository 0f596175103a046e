/*
 * Runs published processes against a fake model server and breaks them off by a close, a signal or
 * a kill, then starts the program again on the same folder and continues the run. Held replies and
 * a held tool pin the moment of the break, so no test relies on a lucky delay. Further tests let
 * processes start themselves until the limits on a run tree refuse, and others follow outputs
 * between steps, version tracking and refused writes. Results are read through commands and, after
 * the program has stopped, from its database.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_program.hpp"

// Process runs under the program's close, a kill, and runs that start runs:
// nothing lost, nothing repeated, no run without bound.

namespace morvane::app::process_run_faults_headless_test {
namespace {

using nlohmann::json;
using testing::Database;
using testing::FakeProviderServer;
using morvane::testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TempFolder;
using testing::answer_reply;
using testing::processes::ProcessProgram;
using testing::processes::board;
using testing::processes::decision_node;
using testing::processes::edge;
using testing::processes::error_text;
using testing::processes::final_response_reply;
using testing::processes::process_node;
using testing::processes::text_field;

json sub_process_node(const std::string& id, const std::string& process_id) {
  return {{"id", id},    {"type", "sub_process"}, {"label", id},
          {"x", 0},      {"y", 0},                {"subProcessSettings", {{"processId", process_id}, {"payloadJson", ""}}}};
}

// Replaces the process's board by `nodes` between Start and Stop in a
// chain, and publishes it; for boards that name their own process.
void publish_chain(ProcessProgram& program, const std::string& process, const std::vector<json>& nodes) {
  // Works only on a board from new_self_process whose draft was never edited: the link removed is
  // that board's e1 and the base revision is 0. The removal comes first so that the chain replaces
  // the direct way from Start to Stop.
  json commands = json::array({{{"kind", "removeEdge"}, {"edgeId", "e1"}}});
  std::string from = "terminal-start";
  int next = 1;
  // Each node is added before the link that ends in it. For S1 and S2 this gives c1 from Start to
  // S1, c2 from S1 to S2 and, after the loop, c3 from S2 to Stop.
  for (const auto& node : nodes) {
    commands.push_back({{"kind", "upsertNode"}, {"node", node}});
    commands.push_back({{"kind", "upsertEdge"}, {"edge", edge("c" + std::to_string(next++), from, node["id"])}});
    from = node["id"];
  }
  commands.push_back({{"kind", "upsertEdge"}, {"edge", edge("c" + std::to_string(next), from, "terminal-stop")}});
  program.value("apply_process_edits", {{"request",
                                         {{"processId", process},
                                          {"baseRevision", 0},
                                          {"idempotencyKey", "chain"},
                                          {"commands", commands}}}});
  // The edits touch the draft only; runs use the new board once it is published.
  program.value("save_process_version", {{"id", process}});
}

// A node that runs its own process has to name an id that exists only after the process was
// created. So a plain Start to Stop board is published first and publish_chain puts the real nodes
// in; it relies on the edge id e1 used here.
std::string new_self_process(ProcessProgram& program, const std::string& title) {
  return program.publish(board({}, {edge("e1", "terminal-start", "terminal-stop")}), title);
}

// Every run once none of them works any more.
json settled_runs(ProcessProgram& program) {
  // Looks 300 times, 100 ms apart, so for about 30 seconds. Only "running" counts as work, so a
  // run that waits for approval or was interrupted is settled too. On a timeout the test fails but
  // goes on with the last list, which shows the runs that hang.
  json runs;
  for (int tries = 0; tries < 300; ++tries) {
    runs = program.value("list_process_runs");
    bool working = false;
    for (const auto& run : runs) working = working || run["status"] == "running";
    if (!working) return runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "runs still working: " << runs;
  return runs;
}

// Tells a model turn that follows a tool call from a first turn, by the item that carries the
// call's result.
bool has_tool_output(const RecordedRequest& request) {
  return request.body.find("\"function_call_output\"") != std::string::npos;
}

// A new home and server for each test. Tests that go through several cases make their own inside
// the loop, since runs left by one case would show up in the next.
class ProcessRunFaultsHeadlessTest : public ::testing::Test {
 protected:
  TempFolder home;
  FakeProviderServer server;
};

// The program's own close (end of input, SIGTERM) leaves a run that was
// waiting on its model for the next start, which marks it interrupted; it
// is continued to its end. Here the run is a child a sub-process node started.
TEST_F(ProcessRunFaultsHeadlessTest, AnOrderlyCloseLeavesRunsInterruptedNotFailed) {
  // Both ways of closing have to leave the same state behind.
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    TempFolder folder;
    std::string thread;
    std::string parent;
    {
      ProcessProgram program(folder);
      program.save_endpoint(server);
      const std::string child = program.publish(
          board({process_node("H")}, {edge("e1", "terminal-start", "H"), edge("e2", "H", "terminal-stop")}), "Child");
      const std::string top = program.publish(
          board({sub_process_node("S", child)}, {edge("e1", "terminal-start", "S"), edge("e2", "S", "terminal-stop")}),
          "Parent");
      thread = program.new_conversation();
      // Counted before the start, so that the wait below looks for one request more and not for a
      // fixed total.
      const std::size_t before = server.request_count();
      // The held reply keeps the child's node waiting on its model. It has to be queued before the
      // run starts, or the request could arrive with nothing to hold it.
      server.enqueue(answer_reply("never read").held());
      parent = program.start(thread, top)["value"]["run"]["id"];
      // Closing before the request has arrived would test a run that has not reached its model
      // yet.
      ASSERT_TRUE(server.wait_for_requests(before + 1, std::chrono::seconds(20)));
      if (by_signal) {
        program.child().signal(SIGTERM);
        // The program has to leave by itself after the signal; no exit within ten seconds is a
        // failure.
        EXPECT_TRUE(program.child().wait_exit(std::chrono::seconds(10)).has_value());
      } else {
        program.stop();
      }
    }
    ProcessProgram program(folder);
    program.save_endpoint(server, true, 1);
    // Interrupted runs are looked for only after this call, as it belongs to the start that marks
    // them.
    program.value("start_application_services");
    const json groups = program.value("list_process_runs_for_thread", {{"workspaceThreadId", thread}});
    std::string child_run;
    for (const auto& group : groups)
      for (const auto& run : group["runs"]) {
        // The parent is completed although its child was cut: a sub-process node starts the child
        // and does not wait for its end. So only the child needs to be continued.
        if (run["id"] == parent) {
          EXPECT_EQ(run["status"], "completed") << run;
        } else {
          EXPECT_EQ(run["status"], "interrupted") << run;
          child_run = run["id"];
        }
      }
    ASSERT_FALSE(child_run.empty()) << groups;
    // Queued before the continue, so the node's new request finds its answer.
    server.enqueue(answer_reply("Checked"));
    program.value("continue_process_run", {{"runId", child_run}});
    EXPECT_EQ(program.wait_end(child_run)["status"], "completed");
    const json state = program.state(child_run);
    // One node run, not two: the continue finishes the record of the cut step and does not add
    // another.
    ASSERT_EQ(state["nodeRuns"].size(), 1u) << state["nodeRuns"];
    EXPECT_EQ(state["nodeRuns"][0]["status"], "completed");
    for (const auto& group : program.value("list_process_runs_for_thread", {{"workspaceThreadId", thread}}))
      for (const auto& run : group["runs"]) EXPECT_EQ(run["status"], "completed") << run;
    program.stop();
  }
}

// A close while an automatic gate waits on its model leaves the run for the
// next start as well; its continue asks the gate again and follows it.
TEST_F(ProcessRunFaultsHeadlessTest, AnOrderlyCloseDuringAGatesModelCallLeavesTheRunInterrupted) {
  TempFolder folder_home;
  FakeProviderServer provider;
  std::string thread;
  std::string run_id;
  {
    ProcessProgram program(folder_home);
    program.save_endpoint(provider);
    // Both branches lead to Stop, so the run completes either way and only the recorded edge tells
    // which answer was followed.
    const std::string process = program.publish(
        board({decision_node("Gate", false)}, {edge("e1", "terminal-start", "Gate"),
                                               edge("e-yes", "Gate", "terminal-stop", "yes", "Yes"),
                                               edge("e-no", "Gate", "terminal-stop", "no", "No")}));
    // This held reply chooses e-no, while the one after the restart chooses e-yes. If the first
    // were used after all, the branch checked at the end would give it away.
    provider.enqueue(answer_reply(R"({"edgeId":"e-no","reason":"never read"})").held());
    thread = program.new_conversation();
    run_id = program.start(thread, process)["value"]["run"]["id"];
    ASSERT_TRUE(provider.wait_for_requests(1, std::chrono::seconds(20)));
    program.stop();
  }
  // Lets go of the reply that was kept for the closed program before the next one talks to the
  // same server.
  provider.release_held();
  ProcessProgram program(folder_home);
  program.save_endpoint(provider, true, 1);
  program.value("start_application_services");
  ASSERT_EQ(program.state(run_id)["run"]["status"], "interrupted") << program.state(run_id)["run"];
  provider.enqueue(answer_reply(R"({"edgeId":"e-yes","reason":"checked"})"));
  program.value("continue_process_run", {{"runId", run_id}});
  EXPECT_EQ(program.wait_end(run_id)["status"], "completed");
  const json state = program.state(run_id);
  ASSERT_FALSE(state["nodeRuns"].empty());
  // The gate must have been asked again after the restart, since e-yes occurs only in the second
  // answer.
  EXPECT_EQ(state["nodeRuns"][0]["branchEdgeId"], "e-yes") << state["nodeRuns"];
  for (const auto& group : program.value("list_process_runs_for_thread", {{"workspaceThreadId", thread}}))
    for (const auto& run : group["runs"]) EXPECT_EQ(run["status"], "completed") << run;
  program.stop();
}

// A close while a node's tool call runs leaves the run for the next start
// too: it is interrupted, not failed, and its continue completes it without
// making the call again.
TEST_F(ProcessRunFaultsHeadlessTest, AnOrderlyCloseDuringAToolCallLeavesTheRunInterrupted) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    TempFolder folder_home;
    FakeProviderServer provider;
    const auto folder = folder_home.path() / "granted" / "made1";
    const auto hold = folder_home.path() / "hold";
    // Only the parent folder is made here; made1 itself is left for the tool, so its existence
    // shows that the call was carried out.
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_directories(hold);
    std::string thread;
    std::string run_id;
    {
      // These variables make the program hold the named tool's call and put a file called held
      // into the hold folder, which the loop below waits for.
      ProcessProgram program(folder_home, {{"MORVANE_TEST_HOLD_TOOL", "internal.workspace.create_folder"},
                                           {"MORVANE_TEST_HOLD_FOLDER", hold.string()}});
      program.save_endpoint(provider);
      const std::string process = program.publish(
          board({process_node("A")}, {edge("e1", "terminal-start", "A"), edge("e2", "A", "terminal-stop")}));
      provider.enqueue(
          testing::tool_call_reply("internal.workspace.create_folder", {{"path", folder.string()}}, "call_mk"));
      thread = program.new_conversation();
      run_id = program.start(thread, process)["value"]["run"]["id"];
      // Creating a folder is a write, so the run stops for approval before the tool runs.
      // Approving any earlier would find nothing pending.
      ASSERT_EQ(program.wait_end(run_id)["status"], "waiting_capability_approval");
      program.value("approve_process_pending_write", {{"runId", run_id}});
      // Up to 400 looks, 50 ms apart, give the call about 20 seconds. The check after the loop
      // then tells a call that was never held from a later fault.
      for (int i = 0; i < 400 && !std::filesystem::exists(hold / "held"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(std::filesystem::exists(hold / "held")) << "the call was not held";
      if (by_signal) {
        program.child().signal(SIGTERM);
        EXPECT_TRUE(program.child().wait_exit(std::chrono::seconds(10)).has_value());
      } else {
        program.stop();
      }
    }
    // Started without the hold variables, so no call is held this time.
    ProcessProgram program(folder_home);
    program.save_endpoint(provider, true, 1);
    program.value("start_application_services");
    ASSERT_EQ(program.state(run_id)["run"]["status"], "interrupted") << program.state(run_id)["run"];
    // Answers only a request that has both the call's id and a tool result, so the continued node
    // must bring its earlier call along. A node that started from nothing would not get this
    // reply.
    provider.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.body.find("call_mk") != std::string::npos && has_tool_output(request)) return answer_reply("Made");
      return std::nullopt;
    });
    program.value("continue_process_run", {{"runId", run_id}});
    EXPECT_EQ(program.wait_end(run_id)["status"], "completed");
    for (const auto& group : program.value("list_process_runs_for_thread", {{"workspaceThreadId", thread}}))
      for (const auto& run : group["runs"]) EXPECT_EQ(run["status"], "completed") << run;
    // A second call for the same folder would report that it already exists, and that text would
    // reach the model.
    EXPECT_EQ(provider.requests().back().body.find("already exists"), std::string::npos);
    program.stop();
  }
}

// A step without declared outputs answers in text: that text is its
// response, kept in its record and handed to the next step.
TEST_F(ProcessRunFaultsHeadlessTest, AStepsTextAnswerIsItsResponse) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  // B takes the whole context, so A's answer must reach it without any declared input.
  const std::string process = program.publish(board(
      {process_node("A"), process_node("B", {{"contextMode", "all"}})},
      {edge("e1", "terminal-start", "A"), edge("e2", "A", "B"), edge("e3", "B", "terminal-stop")}));
  std::string answer = "Findings:";
  while (answer.size() < 530) answer += " the ledger balances";
  // Cut to 529 characters and closed with a full stop, the answer is exactly 530 long. The stop at
  // its very end is what a shortened copy would lose.
  answer.resize(529);
  answer += ".";
  server.enqueue(answer_reply(answer));
  server.enqueue(answer_reply("Noted"));
  const std::string thread = program.new_conversation();
  const std::size_t before = server.request_count();
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  ASSERT_EQ(program.wait_end(run_id)["status"], "completed");
  const auto requests = server.requests();
  // One request for each step; a repeated or an extra turn would make it more.
  ASSERT_EQ(requests.size(), before + 2);
  // The dumped form includes the quotes around it, so A's answer has to stand in B's request as a
  // complete string, not as part of a longer one.
  EXPECT_NE(requests.back().body.find(json(answer).dump()), std::string::npos) << "B reads A's answer";
  const json state = program.state(run_id);
  bool seen = false;
  for (const auto& node_run : state["nodeRuns"])
    if (node_run["nodeId"] == "A") {
      EXPECT_EQ(node_run["rawResponse"], answer);
      seen = true;
    }
  EXPECT_TRUE(seen);
  program.stop();
  // The record in the database has to hold the full text as well, not just the state the program
  // answers with.
  Database db(testing::data_folder(home));
  EXPECT_EQ(db.text("SELECT raw_response FROM process_node_runs WHERE node_id = 'A'"), answer);
}

// Two sub-process nodes that run their own process: the tree stops at 64
// runs started under its root; the runs already started go on.
TEST_F(ProcessRunFaultsHeadlessTest, SelfCallingSubProcessesStopAtTheTreeLimit) {
  ProcessProgram program(home);
  const std::string process = new_self_process(program, "Storm");
  // Every run tries to start two more of its own process. Unbounded, six levels below the root
  // would already hold 2 + 4 + ... + 64 = 126 runs, well over the limit of 64. No endpoint is
  // saved, as the nodes ask no model.
  publish_chain(program, process, {sub_process_node("S1", process), sub_process_node("S2", process)});
  const std::string thread = program.new_conversation();
  program.start(thread, process);
  const json runs = settled_runs(program);
  EXPECT_EQ(runs.size(), 65u) << "the root and 64 runs under it";
  std::size_t refused = 0;
  for (const auto& run : runs) {
    // Which limit a run meets depends on how the runs are interleaved: a branch that hurries ahead
    // can reach the nesting limit while the tree still has room. Both texts are accepted, but
    // nothing else may fail a run.
    if (run["status"] != "failed") continue;
    const std::string summary = run["summary"];
    const bool tree = summary.ends_with("exceeds the limit of 64 process runs started from one run.");
    const bool depth = summary.ends_with("exceeds the nesting limit of 8 process runs.");
    EXPECT_TRUE(tree || depth) << summary;
    if (tree) {
      ++refused;
      EXPECT_TRUE(summary.starts_with("Sub-process node 'S1' ") || summary.starts_with("Sub-process node 'S2' "))
          << summary;
    }
  }
  // At least one run has to meet the tree limit, or the test would have shown only the nesting
  // limit.
  EXPECT_GE(refused, 1u);
  program.stop();
  Database db(testing::data_folder(home));
  // A run started by another one keeps its parent, so only the one started here is without.
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM process_runs WHERE parent_run_id IS NULL"), "1");
}

// A board that loops through a sub-process node counts every child in the
// same tree: the 65th dispatch fails the run, the children already started
// go on.
TEST_F(ProcessRunFaultsHeadlessTest, ALoopThroughASubProcessNodeStopsAtTheTreeLimit) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  // The child goes straight from Start to Stop, so it completes without a model. The model
  // requests in this test come from the gate.
  const std::string child = new_self_process(program, "Child");
  const std::string process = program.publish(
      board({sub_process_node("S", child), decision_node("Gate", false)},
            {edge("e1", "terminal-start", "S"), edge("e2", "S", "Gate"), edge("e-loop", "Gate", "S", "again", "Again"),
             edge("e-done", "Gate", "terminal-stop", "done", "Done")}),
      "Loop");
  // The gate always chooses to go round again, so only the limit can end the run. The children lie
  // side by side, one level under the root, and the nesting limit does not come into play.
  server.set_responder([](const RecordedRequest&) -> std::optional<ScriptedResponse> {
    return answer_reply(R"({"edgeId":"e-loop","reason":"once more"})");
  });
  const std::string thread = program.new_conversation();
  const std::string root = program.start(thread, process)["value"]["run"]["id"];
  // The root fails at the refused dispatch. The children are independent of that, so settled_runs
  // waits for them before they are counted.
  const json end = program.wait_end(root);
  EXPECT_EQ(end["status"], "failed") << end;
  const json runs = settled_runs(program);
  EXPECT_EQ(runs.size(), 65u) << "the root and 64 children";
  for (const auto& run : runs) {
    if (run["runId"] == root) {
      EXPECT_EQ(run["summary"], "Sub-process node 'S' exceeds the limit of 64 process runs started from one run.")
          << run;
    } else {
      EXPECT_EQ(run["status"], "completed") << run;
    }
  }
  program.stop();
}

// A node whose model starts its own process through the run tool: at most
// 64 runs under the root, the refused call's result saying why.
TEST_F(ProcessRunFaultsHeadlessTest, TheRunToolStopsAtTheTreeLimit) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = new_self_process(program, "Tool storm");
  publish_chain(program, process,
                {process_node("N", {{"autoAllowWriteIds", json::array({"internal.processes.run"})}})});
  const std::string refusal = "internal.processes.run exceeds the limit of 64 process runs started from one run.";
  // Three starts a turn: the tree passes 64 runs before 8 levels.
  server.set_responder([process](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
    if (has_tool_output(request)) return answer_reply("Started");
    std::vector<json> calls;
    for (const char* id : {"call_r1", "call_r2", "call_r3"})
      calls.push_back(morvane::testing::invoke_tool_call(id, "internal.processes.run", {{"processId", process}}));
    return ScriptedResponse::json(200, testing::responses_object(std::nullopt, calls).dump());
  });
  const std::string thread = program.new_conversation();
  program.start(thread, process);
  const json runs = settled_runs(program);
  EXPECT_EQ(runs.size(), 65u);
  // A refused call does not fail its run, unlike a refused sub-process node: the refusal is the
  // tool's result and the model may go on.
  for (const auto& run : runs) EXPECT_EQ(run["status"], "completed") << run;
  bool refused_seen = false;
  // So the text has to turn up in one of the model's later requests.
  for (const auto& request : server.requests())
    refused_seen = refused_seen || request.body.find(refusal) != std::string::npos;
  EXPECT_TRUE(refused_seen) << "the model reads why its call was refused";
  program.stop();
}

// An object output reaches the next step under its fields' names at every depth.
TEST_F(ProcessRunFaultsHeadlessTest, NestedOutputsReachTheNextStepUnderTheirNames) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  // Ids and names differ on purpose, so that a value passed on under an id can be told from one
  // under its name.
  json detail = text_field("z81kq0pd", "Detail");
  detail["dataType"] = "object";
  json amount = text_field("q7amount", "amount");
  amount["dataType"] = "number";
  detail["children"] = {amount};
  // The input points at A's output by id, z81kq0pd, although the model fills it in under the name
  // Detail.
  const json use = {{"contextMode", "inputs"},
                    {"inputs",
                     {{{"id", "in1"}, {"sourceNodeId", "A"}, {"sourceOutputId", "z81kq0pd"}, {"name", ""},
                       {"description", ""}, {"required", true}}}}};
  const std::string process = program.publish(
      board({process_node("A", {{"outputs", {detail}}}), process_node("B", use)},
            {edge("e1", "terminal-start", "A"), edge("e2", "A", "B"), edge("e3", "B", "terminal-stop")}));
  server.enqueue(final_response_reply({{"Detail", {{"amount", 3}}}}));
  server.enqueue(answer_reply("Read"));
  const std::size_t before = server.request_count();
  const std::string run_id = program.start(program.new_conversation(), process)["value"]["run"]["id"];
  ASSERT_EQ(program.wait_end(run_id)["status"], "completed");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), before + 2);
  // The value is expected as text indented by two spaces.
  const std::string expected = json({{"Detail", {{"amount", 3}}}}).dump(2);
  // In the request this text sits inside a longer JSON string, so it is looked for in its escaped
  // form, where a line break is a backslash and an n. Dumping it as a string escapes it, and
  // `substr` takes off the first and last quote, which would not be there in the middle of a text.
  EXPECT_NE(requests.back().body.find(json(expected).dump().substr(1, json(expected).dump().size() - 2)),
            std::string::npos)
      << requests.back().body;
  // The inner field's id must not reach the model either.
  EXPECT_EQ(requests.back().body.find("q7amount"), std::string::npos);
  program.stop();
}

// A node cut by a kill goes on in its own session: the next model turn reads
// each call it made, with its result, or, for a call cut before its result
// was recorded, the interrupted result; no call is made again.
TEST_F(ProcessRunFaultsHeadlessTest, ANodeCutByAKillGoesOnWithoutRepeatingItsCalls) {
  const std::string kInterrupted =
      "The tool call was interrupted before its result was recorded; its outcome is unknown and it was not repeated.";
  struct Case {
    std::string label;
    bool during_call;  // else during the model turn after it
  };
  // The kill comes either during the model turn after the call, when the result is recorded, or
  // during the call itself, when it is not. Only the second case may lead to the interrupted
  // result.
  for (const Case& c : {Case{"after the call", false}, Case{"during the call", true}}) {
    SCOPED_TRACE(c.label);
    TempFolder folder_home;
    FakeProviderServer provider;
    const auto folder = folder_home.path() / "granted" / "made1";
    const auto hold = folder_home.path() / "hold";
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_directories(hold);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.during_call)
      env = {{"MORVANE_TEST_HOLD_TOOL", "internal.workspace.create_folder"}, {"MORVANE_TEST_HOLD_FOLDER", hold.string()}};
    std::string run_id;
    {
      ProcessProgram program(folder_home, env);
      program.save_endpoint(provider);
      const std::string process = program.publish(
          board({process_node("A")}, {edge("e1", "terminal-start", "A"), edge("e2", "A", "terminal-stop")}));
      provider.enqueue(
          testing::tool_call_reply("internal.workspace.create_folder", {{"path", folder.string()}}, "call_mk"));
      // Keeps the turn after the tool call open, so that the kill falls into it. The other case
      // never gets that far and needs no second reply.
      if (!c.during_call) provider.enqueue(answer_reply("never read").held());
      const std::size_t before = provider.request_count();
      run_id = program.start(program.new_conversation(), process)["value"]["run"]["id"];
      ASSERT_EQ(program.wait_end(run_id)["status"], "waiting_capability_approval");
      program.value("approve_process_pending_write", {{"runId", run_id}});
      if (c.during_call) {
        for (int i = 0; i < 400 && !std::filesystem::exists(hold / "held"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(std::filesystem::exists(hold / "held")) << "the call was not held";
      } else {
        // The first request led to the tool call, the second brings its result. Once it has
        // arrived, the call is over.
        ASSERT_TRUE(provider.wait_for_requests(before + 2, std::chrono::seconds(20)));
      }
      // SIGKILL cannot be caught, so whatever the restart needs must have been written by then.
      // The wait makes sure the old process is gone before another one opens the folder.
      program.child().signal(SIGKILL);
      program.child().wait_exit(std::chrono::seconds(10));
    }
    provider.release_held();
    // In both cases the folder exists, so the call had its effect even where its result was lost.
    // Making it again would therefore be noticed.
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    ProcessProgram program(folder_home);
    program.save_endpoint(provider, true, 1);
    program.value("start_application_services");
    ASSERT_EQ(program.state(run_id)["run"]["status"], "interrupted");
    provider.set_responder([](const RecordedRequest& request) -> std::optional<ScriptedResponse> {
      if (request.body.find("call_mk") != std::string::npos && has_tool_output(request)) return answer_reply("Made");
      return std::nullopt;
    });
    const std::size_t before = provider.request_count();
    program.value("continue_process_run", {{"runId", run_id}});
    const json end = program.wait_end(run_id);
    EXPECT_EQ(end["status"], "completed") << end;
    const auto requests = provider.requests();
    // Exactly one more turn: the node goes on from where it was, and does not begin with a new
    // tool call.
    ASSERT_EQ(requests.size(), before + 1);
    const std::string& body = requests.back().body;
    EXPECT_NE(body.find("call_mk"), std::string::npos);
    // Compared with the case's flag, so the text is required for the cut call and forbidden where
    // the real result was recorded.
    EXPECT_EQ(body.find(kInterrupted) != std::string::npos, c.during_call) << body;
    EXPECT_EQ(body.find("already exists"), std::string::npos);
    const json state = program.state(run_id);
    ASSERT_EQ(state["nodeRuns"].size(), 1u) << state["nodeRuns"];
    // The same attempt was carried on; a retry would count as 2.
    EXPECT_EQ(state["nodeRuns"][0]["attempt"], 1);
    EXPECT_EQ(state["nodeRuns"][0]["rawResponse"], "Made");
    program.stop();
    Database db(testing::data_folder(folder_home));
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM agent_events WHERE payload LIKE '%already exists%'"), "0");
    // The events cover both program runs, so a single tool_start shows that the call was not
    // repeated after the restart.
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM agent_events WHERE kind = 'tool_start'"), "1");
  }
}

// Publishing anew makes the run's latest known version the new one.
TEST_F(ProcessRunFaultsHeadlessTest, ARunKnowsItsProcesssLatestVersion) {
  ProcessProgram program(home);
  const std::string process = program.publish(board({}, {edge("e1", "terminal-start", "terminal-stop")}));
  const std::string run_id = program.start(program.new_conversation(), process)["value"]["run"]["id"];
  ASSERT_EQ(program.wait_end(run_id)["status"], "completed");
  EXPECT_EQ(program.state(run_id)["run"]["latestKnownVersion"], program.state(run_id)["run"]["processVersion"]);
  // Moving Stop is enough to change the board and so the version's name. Publishing left the
  // revision alone, so the base is still 0.
  program.value("apply_process_edits", {{"request",
                                         {{"processId", process},
                                          {"baseRevision", 0},
                                          {"idempotencyKey", "k1"},
                                          {"commands",
                                           {{{"kind", "moveNode"}, {"nodeId", "terminal-stop"}, {"x", 40}, {"y", 40}}}}}}});
  const std::string version = program.value("save_process_version", {{"id", process}})["version"];
  const json run = program.state(run_id)["run"];
  EXPECT_EQ(run["latestKnownVersion"], version);
  // The run keeps the version it was started with; only what it knows as the latest moves on.
  EXPECT_NE(run["latestKnownVersion"], run["processVersion"]);
  program.value("archive_process", {{"id", process}});
  const json archived = program.state(run_id)["run"];
  // With the process archived there is no newer version to offer, so the run's own version is
  // shown again, although a later one was published.
  EXPECT_EQ(archived["latestKnownVersion"], archived["processVersion"]);
  program.stop();
}

// Refusals the schema used to word are checked before the write.
TEST_F(ProcessRunFaultsHeadlessTest, RefusedWritesSayWhatIsWrong) {
  ProcessProgram program(home);
  program.value("create_process_group", {{"input", {{"name", "Ops"}}}});
  const json simple = board({}, {edge("e1", "terminal-start", "terminal-stop")});
  const std::string process = program.publish(simple);
  // A second group is needed because the rename case must give an existing group a name that is
  // taken.
  const json other = program.value("create_process_group", {{"input", {{"name", "Other"}}}});
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The first case has spaces around the name, so the comparison has to use the trimmed text. The
  // others name a taken group name, an unknown group and an unknown conversation.
  const std::vector<Case> cases = {
      {"create_process_group", {{"input", {{"name", " Ops "}}}}, "A process group named 'Ops' already exists."},
      {"rename_process_group",
       {{"input", {{"id", other["id"]}, {"name", "Ops"}}}},
       "A process group named 'Ops' already exists."},
      {"create_process_draft",
       {{"input", {{"title", "X"}, {"groupId", "nope"}, {"snapshot", simple}}}},
       "Process group 'nope' was not found."},
      {"start_process_run",
       {{"input", {{"workspaceThreadId", "nope"}, {"processId", process}}}},
       "Conversation 'nope' was not found."},
  };
  for (const auto& c : cases) {
    const json answer = program.ask(c.command, c.args);
    EXPECT_EQ(error_text(answer), c.error) << c.command;
    // "constraint failed" is how SQLite words a broken rule of the schema; it must not reach the
    // caller.
    EXPECT_EQ(answer.dump().find("constraint failed"), std::string::npos) << answer;
  }
  // Nothing was written on the way to a refusal: there are still only Ops and Other, and no run
  // was left behind.
  EXPECT_EQ(program.value("list_process_groups").size(), 2u);
  EXPECT_EQ(program.value("list_process_runs"), json::array());
  program.stop();
}

}  // namespace
}  // namespace morvane::app::process_run_faults_headless_test
