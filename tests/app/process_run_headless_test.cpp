/*
 * Drives the process runner end to end without a window: each test launches the program on a
 * temporary folder, publishes a board of nodes and edges, starts a run through named commands and
 * checks the replies, progress events and stored rows. A scripted local server stands in for the
 * model, so a test queues its replies before the step that will ask for them. Starts return before
 * the run is over, so tests wait for a progress event and only then read the run's state. Where a
 * test looks into the database directly, it first ends the program that was writing to it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "process_program.hpp"

namespace morvane::app::process_run_headless_test {
namespace {

using nlohmann::json;
using testing::Database;
using testing::FakeProviderServer;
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

// GoogleTest builds a new fixture for each test, so no test sees another's folder, queued replies
// or request count. Both members outlive any program declared in a test body, which is what lets a
// test read the database after a stop or launch a second program on the same folder.
class ProcessRunHeadlessTest : public ::testing::Test {
 protected:
  TempFolder home;
  FakeProviderServer server;
};

TEST_F(ProcessRunHeadlessTest, StartInputsAreCheckedBeforeAnyRowIsWritten) {
  ProcessProgram program(home);
  json b = board({}, {edge("e1", "terminal-start", "terminal-stop")});
  // The start settings go on node 0, which the test takes to be the start terminal; if the board
  // helper put another node first, the required input would land on the wrong node.
  b["nodes"][0]["startSettings"] = {{"inputs", {text_field("f1", "Customer")}}};
  const std::string process = program.publish(b);
  const std::string thread = program.new_conversation();
  // Values are keyed by field id (f1) while the messages name the label (Customer). The three
  // starts cover a missing value, a number where text is declared, and an array in place of the
  // object.
  EXPECT_EQ(error_text(program.start(thread, process, json::object())), "Start input 'Customer' is required.");
  EXPECT_EQ(error_text(program.start(thread, process, {{"f1", 5}})), "Start input 'Customer' must be text.");
  EXPECT_EQ(error_text(program.start(thread, process, json::array())), "Start input values must be a JSON object.");
  // The list is still empty after three refused starts, so validation must come before the run is
  // stored.
  EXPECT_EQ(program.value("list_process_runs"), json::array());
  program.stop();
}

// The board has no node between its terminals, so no model endpoint is saved and nothing is queued
// on the server.
TEST_F(ProcessRunHeadlessTest, StartToStopCompletesWithOneProgressEvent) {
  ProcessProgram program(home);
  const std::string process = program.publish(board({}, {edge("e1", "terminal-start", "terminal-stop")}));
  const std::string thread = program.new_conversation();
  const json started = program.value("start_process_run",
                                     {{"input", {{"workspaceThreadId", thread}, {"processId", process}}}});
  const std::string run_id = started["run"]["id"];
  // A reverse search limited to position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(run_id.rfind("prun-", 0), 0u);
  const json end = program.wait_end(run_id);
  // Sequence 1 on the completed event, with the event count of 1 below, shows that a run with
  // nothing to execute reports no intermediate progress.
  EXPECT_EQ(end["sequence"], 1);
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["action"], "Process completed");
  EXPECT_EQ(end["workspaceThreadId"], thread);
  EXPECT_EQ(end["error"], nullptr);
  const json state = program.state(run_id);
  EXPECT_EQ(state["run"]["status"], "completed");
  EXPECT_EQ(state["run"]["nextNodeId"], nullptr);
  EXPECT_EQ(state["startInputs"], nullptr) << "a run given no start inputs";
  // Equal times mean that finishing was the last update to the run; a later touch of the row would
  // separate them.
  EXPECT_EQ(state["run"]["finishedAt"], state["run"]["updatedAt"]);
  EXPECT_EQ(program.progress_of(run_id).size(), 1u);
  // A completed run refuses both continuing and cancelling, and an unknown id gets its own message
  // rather than the one for a wrong status.
  EXPECT_EQ(error_text(program.ask("continue_process_run", {{"runId", run_id}})),
            "Only interrupted process runs can be continued");
  EXPECT_EQ(error_text(program.ask("cancel_process_run", {{"runId", run_id}})),
            "This process run cannot be cancelled");
  EXPECT_EQ(error_text(program.ask("cancel_process_run", {{"runId", "nope"}})), "Process run 'nope' was not found");
  program.stop();
}

TEST_F(ProcessRunHeadlessTest, AStepReturnsItsDeclaredOutputKeyedByFieldId) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const json step = process_node("Step", {{"outputs", {text_field("o1", "Result")}}});
  const std::string process = program.publish(
      board({step}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}));
  const std::string thread = program.new_conversation();
  // The model answers by the field's name, Result, while the checkpoint read at the end of the
  // test holds the value under the field's id, o1. Renaming a field therefore leaves stored
  // outputs reachable by id.
  server.enqueue(final_response_reply({{"Result", "x"}}));
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  const json end = program.wait_end(run_id);
  ASSERT_EQ(end["status"], "completed") << end;
  const json state = program.state(run_id);
  ASSERT_EQ(state["nodeRuns"].size(), 1u);
  EXPECT_EQ(state["nodeRuns"][0]["status"], "completed");
  EXPECT_EQ(state["nodeRuns"][0]["orchestrationRun"]["status"], "completed");
  program.stop();
  Database db(testing::data_folder(home));
  // The query needs no WHERE because the temporary folder holds a single run. SQLite returns an
  // extracted object as compact JSON text, so the comparison is exact, down to the spacing.
  EXPECT_EQ(db.text("SELECT json_extract(checkpoint_json, '$.outputsByNode.Step') FROM process_runs"),
            R"({"o1":"x"})");
}

TEST_F(ProcessRunHeadlessTest, AnAnswerOfTheWrongShapeFailsTheNodeAndItsRows) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  json result = text_field("o1", "Result");
  // The output is declared as an object with a text child n, and the queued answer is an empty
  // object under Result. The name matches and the type is an object, so only the missing child can
  // make the shape check fail.
  result["dataType"] = "object";
  result["children"] = {text_field("c1", "n")};
  const std::string process = program.publish(
      board({process_node("Step", {{"outputs", {result}}})},
            {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}));
  const std::string thread = program.new_conversation();
  server.enqueue(final_response_reply({{"Result", json::object()}}));
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  const json end = program.wait_end(run_id);
  ASSERT_EQ(end["status"], "failed") << end;
  EXPECT_EQ(end["error"],
            "Process node 'Step' failed: Structured process output did not match the declared output shape.");
  const json state = program.state(run_id);
  // The one failure has to reach three records: the run, its node run and the orchestration run
  // beneath that. A record left in another state would make the state contradict itself.
  EXPECT_EQ(state["run"]["status"], "failed");
  ASSERT_EQ(state["nodeRuns"].size(), 1u);
  EXPECT_EQ(state["nodeRuns"][0]["status"], "failed");
  EXPECT_EQ(state["nodeRuns"][0]["orchestrationRun"]["status"], "failed");
  program.stop();
}

// Node A has no outgoing edge, so the run has nowhere to go after it. That counts as completion,
// not as an error, and the request count shows that the model is not asked again.
TEST_F(ProcessRunHeadlessTest, ANodeWithoutExitEndsTheRunAfterOneModelRequest) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process =
      program.publish(board({process_node("A")}, {edge("e1", "terminal-start", "A")}));
  const std::string thread = program.new_conversation();
  server.enqueue(answer_reply("Done A"));
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  const json end = program.wait_end(run_id);
  EXPECT_EQ(end["status"], "completed") << end;
  EXPECT_EQ(end["action"], "Process completed");
  EXPECT_EQ(server.request_count(), 1u);
  program.stop();
}

// Both branches lead to the stop terminal, so a run completes whichever is taken, and tests must
// read branchEdgeId to learn the choice. The order of the edges matters too, since the automatic
// gate's test compares the list of offered ids in order.
json gate_board(bool manual) {
  return board({decision_node("Gate", manual)},
               {edge("e1", "terminal-start", "Gate"), edge("e-yes", "Gate", "terminal-stop", "yes", "Yes"),
                edge("e-no", "Gate", "terminal-stop", "no", "No")});
}

// The text of the request's system message.
std::string system_text(const json& body) {
  // Handles two request layouts: a top-level instructions string, which wins when present, or a
  // system or developer item in the input list.
  if (body.contains("instructions") && body["instructions"].is_string()) return body["instructions"];
  // The body is const, so indexing cannot add a missing key; a request without string instructions
  // must therefore carry an input list.
  for (const auto& item : body["input"]) {
    if (item.value("role", "") != "system" && item.value("role", "") != "developer") continue;
    if (item["content"].is_string()) return item["content"];
    // Content given as parts yields the first part with text; later parts are not joined on.
    for (const auto& part : item["content"])
      if (part.contains("text")) return part["text"];
  }
  // With no system message the result is empty, which the callers' length check then reports.
  return {};
}

TEST_F(ProcessRunHeadlessTest, AnAutomaticGateAsksOnceAndFollowsTheChosenBranch) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(gate_board(false));
  const std::string thread = program.new_conversation();

  // The reply has blanks before the JSON and around the reason. The run must still complete, and
  // the note expected below shows the reason trimmed to "ok".
  server.enqueue(answer_reply(R"(  {"edgeId":"e-yes","reason":" ok "})"));
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  ASSERT_EQ(program.wait_end(run_id)["status"], "completed");
  const json state = program.state(run_id);
  ASSERT_EQ(state["nodeRuns"].size(), 1u);
  // The note uses the branch's label, Yes, while branchEdgeId keeps the edge's id, e-yes.
  EXPECT_EQ(state["nodeRuns"][0]["note"], "Automatic route selected Yes: ok");
  EXPECT_EQ(state["nodeRuns"][0]["branchEdgeId"], "e-yes");

  ASSERT_EQ(server.request_count(), 1u);
  const json body = json::parse(server.requests()[0].body);
  // The default of false lets a request pass either by leaving stream out or by sending it as
  // false.
  EXPECT_NE(body.value("stream", false), true) << "the gate's turn is not streamed";
  const std::string rules = system_text(body);
  // The length pins the whole rules text in bytes, so any edit to that prompt that changes its
  // size must change this number as well.
  EXPECT_EQ(rules.size(), 693u);
  EXPECT_EQ(rules.rfind("You are evaluating a process decision gate.", 0), 0u);
  const json format = body["text"]["format"];
  EXPECT_EQ(format["name"], "process_decision_gate");
  // Only the gate's outgoing edges are offered; e1, which leads into the gate, is not among them.
  EXPECT_EQ(format["schema"]["properties"]["edgeId"]["enum"], json::array({"e-yes", "e-no"}));

  // The edge id carries a trailing blank. Unlike the reason, it is not trimmed: it must equal an
  // offered id exactly, and the error quotes it with the blank kept.
  server.enqueue(answer_reply(R"({"edgeId":"e-yes ","reason":"x"})"));
  const std::string second = program.start(thread, process)["value"]["run"]["id"];
  const json failed = program.wait_end(second);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "Decision node 'Gate' failed: Automatic gate returned invalid edgeId 'e-yes '");
  program.stop();
}

TEST_F(ProcessRunHeadlessTest, AManualGateWaitsForTheUsersBranch) {
  ProcessProgram program(home);
  const std::string process = program.publish(gate_board(true));
  const std::string thread = program.new_conversation();
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  // The wait also returns when a run pauses for the user, not just when it is over, so the status
  // has to be checked each time.
  const json waiting = program.wait_end(run_id);
  EXPECT_EQ(waiting["status"], "waiting_manual_gate");
  EXPECT_EQ(waiting["action"], "Waiting for manual decision at Gate");
  EXPECT_EQ(waiting["waitingManualGate"]["nodeId"], "Gate");

  auto resolve = [&](const std::string& gate, const std::string& edge_id) {
    return program.ask("resolve_manual_gate",
                       {{"input", {{"runId", run_id}, {"gateNodeId", gate}, {"selectedEdgeId", edge_id}, {"note", "go"}}}});
  };
  // The wrong gate is tried with a valid branch and the right gate with a wrong one, so each
  // refusal has a single cause. Edge e1 exists on the board but enters the gate, so existing is
  // not enough to be a branch. Neither refusal uses up the waiting gate, as the next resolve
  // succeeds.
  EXPECT_EQ(error_text(resolve("Other", "e-yes")), "The selected gate does not match the active waiting gate");
  EXPECT_EQ(error_text(resolve("Gate", "e1")), "The selected branch is not valid for this gate");
  // Taken before the gate is resolved, so that the next wait begins after the waiting event
  // already seen. Taken afterwards, it could skip the end of a run that finishes quickly.
  const std::size_t from = program.mark();
  ASSERT_EQ(resolve("Gate", "e-no")["ok"], true);
  EXPECT_EQ(program.wait_end(run_id, from)["status"], "completed");
  const json state = program.state(run_id);
  // Still one node run: resolving completes the gate's waiting row instead of adding another, and
  // the user's note is stored on it unchanged.
  ASSERT_EQ(state["nodeRuns"].size(), 1u);
  EXPECT_EQ(state["nodeRuns"][0]["branchEdgeId"], "e-no");
  EXPECT_EQ(state["nodeRuns"][0]["note"], "go");

  EXPECT_EQ(error_text(resolve("Gate", "e-no")), "This process run is not waiting for a manual gate");
  EXPECT_EQ(error_text(program.ask("continue_process_run", {{"runId", run_id}})),
            "Only interrupted process runs can be continued");
  EXPECT_EQ(error_text(program.ask("cancel_process_run", {{"runId", run_id}})),
            "This process run cannot be cancelled");
  program.stop();
}

TEST_F(ProcessRunHeadlessTest, ARunCancelledDuringANodesModelCallStaysCancelled) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(
      board({process_node("Step")}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}));
  const std::string thread = program.new_conversation();
  // The held reply keeps the step inside its model call until it is released, which gives the
  // cancel a fixed moment to land.
  server.enqueue(answer_reply("late").held());
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  // Without this wait the cancel could arrive before the step had asked the model, and the test
  // would cover a different case.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
  const json cancelled = program.value("cancel_process_run", {{"runId", run_id}});
  EXPECT_EQ(cancelled["run"]["status"], "cancelled");
  EXPECT_EQ(cancelled["run"]["summary"], "Cancelled by user");
  // Released only after the cancel has been answered; the other way round, the step could finish
  // first and leave nothing to cancel.
  server.release_held();
  // The run's thread ends with its cut-off call, reporting the stored end
  // rather than the call's failure.
  const json ended = program.wait_status(run_id, {"cancelled", "failed"});
  EXPECT_EQ(ended["status"], "cancelled") << ended;
  EXPECT_EQ(ended["error"], nullptr);
  const json state = program.state(run_id);
  EXPECT_EQ(state["run"]["status"], "cancelled");
  EXPECT_EQ(state["nodeRuns"][0]["status"], "cancelled");
  program.stop();
  // Checked after the stop so that a failure reported late, after the cancelled event, is still
  // caught.
  for (const auto& progress : program.progress_of(run_id)) EXPECT_NE(progress["status"], "failed") << progress;
}

TEST_F(ProcessRunHeadlessTest, AProcessRunningItselfStopsAtTheNestingLimit) {
  ProcessProgram program(home);
  // Published first as a plain start-to-stop board, because the sub-process node needs the id that
  // publishing returns in order to point back at the same process.
  const std::string process = program.publish(board({}, {edge("e1", "terminal-start", "terminal-stop")}), "Loop");
  const json sub = {{"id", "Sub"},       {"type", "sub_process"}, {"label", "Sub"}, {"x", 0}, {"y", 0},
                    {"subProcessSettings", {{"processId", process}, {"payloadJson", ""}}}};
  // The edits reroute the board in one batch: e1 goes, and start now leads through Sub to stop.
  // They are then saved as a version before the run starts.
  program.value("apply_process_edits",
                {{"request",
                  {{"processId", process},
                   {"baseRevision", 0},
                   {"idempotencyKey", "k1"},
                   {"commands",
                    {{{"kind", "upsertNode"}, {"node", sub}},
                     {{"kind", "removeEdge"}, {"edgeId", "e1"}},
                     {{"kind", "upsertEdge"}, {"edge", edge("e2", "terminal-start", "Sub")}},
                     {{"kind", "upsertEdge"}, {"edge", edge("e3", "Sub", "terminal-stop")}}}}}}});
  program.value("save_process_version", {{"id", process}});
  const std::string thread = program.new_conversation();
  program.start(thread, process);
  // Matched on status alone, because the run that hits the limit is a nested one whose id the test
  // does not know.
  const json failed = program.wait_event("process-run-progress", [](const json& p) { return p["status"] == "failed"; });
  EXPECT_EQ(failed["error"], "Sub-process node 'Sub' exceeds the nesting limit of 8 process runs.");
  const json runs = program.value("list_process_runs");
  // The first run counts towards the limit: runs 1 to 8 are stored, and the Sub node of the eighth
  // is refused before a ninth gets a row.
  EXPECT_EQ(runs.size(), 8u) << runs;
  program.stop();
}

TEST_F(ProcessRunHeadlessTest, ARunStartedFromAThreadSurvivesAKillAndContinues) {
  const std::string process_title = "Invoice check";
  std::string process;
  std::string source;
  std::string run_id;
  std::string thread;
  {
    // The block ends the first program's lifetime before the second is launched on the same
    // folder; ids needed later are kept in the variables outside it.
    ProcessProgram program(home);
    program.save_endpoint(server);
    json b = board({process_node("Step")}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")});
    b["nodes"][0]["startSettings"] = {{"inputs", {text_field("f1", "Customer")}}};
    process = program.publish(b, process_title);
    source = program.new_conversation();
    // Held so that the run is certain to be in the middle of its step when the program dies.
    server.enqueue(answer_reply("never read").held());
    const json started = program.value(
        "start_process_run_from_thread",
        {{"input", {{"sourceThreadId", source}, {"processId", process}, {"startInputValues", {{"f1", "ACME"}}}}}});
    thread = started["threadId"];
    run_id = started["runState"]["run"]["id"];
    EXPECT_EQ(started["runState"]["run"]["workspaceThreadId"], thread);
    // The state names the start inputs the run was given.
    EXPECT_EQ(started["runState"]["startInputs"], (json{{"f1", "ACME"}}));
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(20)));
    // SIGKILL cannot be caught, so the program gets no chance to tidy up, and the folder holds
    // just what had been written while the run was under way.
    program.child().signal(SIGKILL);
  }
  // Released only once the program is dead, so this answer cannot complete the step.
  server.release_held();
  {
    Database db(testing::data_folder(home));
    // The run's new thread takes the process title, and the conversation it was started from gets
    // exactly one message pointing to it.
    EXPECT_EQ(db.text("SELECT title FROM conversations WHERE id = '" + thread + "'"), process_title);
    EXPECT_EQ(db.text("SELECT COUNT(*) FROM execution_messages WHERE conversation_id = '" + source +
                      "' AND content = 'Process started in thread " + process_title + ".'"),
              "1");
  }
  ProcessProgram program(home);
  program.save_endpoint(server, true, 1);  // the key lived in the killed program's store
  program.value("start_application_services");
  // The killed run must be shown as interrupted once the services have started, since that is the
  // one status from which continuing is allowed.
  EXPECT_EQ(program.state(run_id)["run"]["status"], "interrupted");
  // Queued before the continue command, because the resumed step may ask the model as soon as the
  // command is accepted.
  server.enqueue(answer_reply("Checked"));
  const json continued = program.value("continue_process_run", {{"runId", run_id}});
  EXPECT_EQ(continued["run"]["summary"], "Continuing interrupted process");
  const json resumed = program.wait_end(run_id);
  EXPECT_EQ(resumed["status"], "completed") << resumed["error"];
  // The cut step goes on as the same attempt.
  const json state = program.state(run_id);
  ASSERT_EQ(state["nodeRuns"].size(), 1u) << state["nodeRuns"];
  EXPECT_EQ(state["nodeRuns"][0]["attempt"], 1);
  EXPECT_EQ(state["nodeRuns"][0]["status"], "completed");

  // A new version; the restart runs it with the old start values.
  program.value("apply_process_edits",
                {{"request",
                  {{"processId", process},
                   {"baseRevision", 0},
                   {"idempotencyKey", "k1"},
                   {"commands", {{{"kind", "setTitle"}, {"title", "Invoice check 2"}}}}}}});
  const json version = program.value("save_process_version", {{"id", process}});
  server.enqueue(answer_reply("Again"));
  // The command carries only the old run's id, so the start values have to come from that run. The
  // restart creates a new run in the same thread, on the version just saved.
  const json restarted = program.value("restart_process_run_from_latest", {{"runId", run_id}});
  const std::string again = restarted["run"]["id"];
  EXPECT_NE(again, run_id);
  EXPECT_EQ(restarted["run"]["processVersion"], version["version"]);
  EXPECT_EQ(restarted["run"]["workspaceThreadId"], thread);
  EXPECT_EQ(program.wait_end(again)["status"], "completed");
  program.stop();
  Database db(testing::data_folder(home));
  // The start terminal's inputs are kept in the checkpoint like any node's outputs, under its node
  // id and then the field id. A JSON string is extracted as plain text, hence ACME without quotes.
  EXPECT_EQ(db.text("SELECT json_extract(checkpoint_json, '$.outputsByNode.terminal-start.f1') FROM process_runs "
                    "WHERE id = '" + again + "'"),
            "ACME");
}

TEST_F(ProcessRunHeadlessTest, ApprovalsReleaseOnlyTheCallTheUserSaw) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const auto first = home.path() / "a" / "one";
  const auto second = home.path() / "b" / "two";
  // Only the parents are created, so the existence of "one" or "two" later tells whether that
  // particular call was carried out.
  std::filesystem::create_directories(first.parent_path());
  std::filesystem::create_directories(second.parent_path());
  const std::string process = program.publish(
      board({process_node("Step")}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}));
  const std::string thread = program.new_conversation();
  const json calls = {
      morvane::testing::invoke_tool_call("call_1", "internal.workspace.create_folder", {{"path", first.string()}}),
      morvane::testing::invoke_tool_call("call_2", "internal.workspace.create_folder", {{"path", second.string()}})};
  // Both calls arrive in a single model reply, and no other reply is queued. The second pause
  // therefore comes from the rest of this reply, not from a new model turn.
  server.enqueue(ScriptedResponse::json(200, testing::responses_object(std::nullopt, calls).dump()));
  const std::string run_id = program.start(thread, process)["value"]["run"]["id"];
  const json waiting = program.wait_end(run_id);
  ASSERT_EQ(waiting["status"], "waiting_capability_approval") << waiting["error"];
  EXPECT_FALSE(waiting["pendingCapabilityApproval"].is_null());

  // Both pauses have the same status, so without this mark the next wait could be satisfied by the
  // first one.
  std::size_t from = program.mark();
  const json approved = program.value("approve_process_pending_write", {{"runId", run_id}});
  EXPECT_EQ(approved["run"]["summary"], "Continuing process execution");
  const json again = program.wait_end(run_id, from);
  ASSERT_EQ(again["status"], "waiting_capability_approval") << again["error"];
  EXPECT_TRUE(std::filesystem::is_directory(first));
  EXPECT_FALSE(std::filesystem::exists(second)) << "the second call waits for its own approval";

  // Rejecting needs no wait: the command's own reply already holds the failed run, node run and
  // orchestration run, with the rejection text as the node's raw response.
  const json rejected = program.value("reject_process_pending_write", {{"runId", run_id}});
  EXPECT_EQ(rejected["run"]["status"], "failed");
  EXPECT_EQ(rejected["run"]["summary"], "Write request rejected by user");
  ASSERT_EQ(rejected["nodeRuns"].size(), 1u);
  EXPECT_EQ(rejected["nodeRuns"][0]["status"], "failed");
  EXPECT_EQ(rejected["nodeRuns"][0]["rawResponse"], "Write request rejected by user");
  EXPECT_EQ(rejected["nodeRuns"][0]["orchestrationRun"]["status"], "failed");
  EXPECT_FALSE(std::filesystem::exists(second));
  // Once rejected, the call cannot be approved after all, because the run no longer holds a
  // pending approval.
  EXPECT_EQ(error_text(program.ask("approve_process_pending_write", {{"runId", run_id}})),
            "This process run has no pending approval.");
  program.stop();
}

TEST_F(ProcessRunHeadlessTest, ADetachedRunGetsAThreadOfItsOwn) {
  ProcessProgram program(home);
  program.save_endpoint(server);
  const std::string process = program.publish(
      board({process_node("Step")}, {edge("e1", "terminal-start", "Step"), edge("e2", "Step", "terminal-stop")}),
      "Nightly");
  // The endpoint id is sent with blanks around it and quoted without them, so it is trimmed before
  // the lookup. The refusal must leave no run behind, as the empty list shows.
  EXPECT_EQ(error_text(program.ask("start_detached_process_run",
                                   {{"input", {{"processId", process}, {"modelEndpointResourceId", " res-9 "}}}})),
            "Enterprise model endpoint 'res-9' is not installed locally.");
  EXPECT_EQ(program.value("list_process_runs"), json::array());

  server.enqueue(answer_reply("Done"));
  // No thread is passed and the test creates no conversation, so the thread id in the reply
  // belongs to one the start made itself.
  const json started = program.value("start_detached_process_run",
                                     {{"input", {{"processId", process}, {"modelEndpointResourceId", "ep-1"}}}});
  const std::string run_id = started["run"]["id"];
  const std::string thread = started["run"]["workspaceThreadId"];
  EXPECT_FALSE(thread.empty());
  EXPECT_EQ(program.wait_end(run_id)["status"], "completed");
  EXPECT_EQ(server.request_count(), 1u);
  program.stop();
  Database db(testing::data_folder(home));
  // Title and flag are joined into one value, so "Nightly 1" checks both that the thread is named
  // after the process and that it is hidden from the thread list.
  EXPECT_EQ(db.text("SELECT title || ' ' || hidden_from_threads FROM conversations WHERE id = '" + thread + "'"), "Nightly 1");
  EXPECT_EQ(db.text("SELECT COUNT(*) FROM conversations WHERE title = 'Process thread'"), "0")
      << "the refused start leaves no thread";
}

}  // namespace
}  // namespace morvane::app::process_run_headless_test
