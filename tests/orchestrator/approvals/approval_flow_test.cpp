/*
 * Takes tool calls through the approval gate and applies a user's decision to the stored run.
 * Holding a batch writes its summary, payload and queued calls into the session state,
 * store_waiting saves them with a pending approval row, and the chat functions then resume or
 * complete the run from that row. The tests work on run 'run-1' of conversation 'c1', and some
 * change the stored run between request and decision to see the decision refused. The order hold,
 * store, look up, decide matters, because each step reads what the one before it wrote.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "chat/pending_approval_decisions.hpp"
#include "chat/run_state_storage.hpp"
#include "orchestrator/approvals/approval_requests.hpp"
#include "orchestrator/turn/turn_fixture.hpp"
#include "file_access/file_access_context.hpp"

namespace morvane::orchestrator::testing {
namespace {

// A waiting chat run stored the way the engine leaves it at the gate.
class ApprovalFlowTest : public ModelTurnTest {
 protected:
  // The base fixture is set up first and torn down last, so the probe file exists only while the
  // base fixture is in place.
  void SetUp() override {
    ModelTurnTest::SetUp();
    std::random_device seed;
    // The process id and a random number keep test processes that run side by side from sharing,
    // and removing, one another's probe.
    probe = "/tmp/morvane-probe-" + std::to_string(::getpid()) + "-" + std::to_string(seed()) + ".txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a test uses it.
    std::ofstream(probe) << "probe\n";
  }
  void TearDown() override {
    std::filesystem::remove(probe);
    ModelTurnTest::TearDown();
  }

  // Gives the run a file access context rooted under the test folder, which the file read test
  // needs for its access check. gtest's ASSERT macros need a void function, so a helper that
  // returns a value uses EXPECT instead.
  OrchestratorRun file_run() {
    OrchestratorRun run = make_run(false);
    auto context = file_access::ensure_internal_file_folders(folder_ / "data", db());
    EXPECT_TRUE(context) << context.error();
    run.file_access_context = *context;
    return run;
  }

  // The returned function holds the run by reference and searches its catalog at the time of the
  // call. The run must outlive it, and a tool must already be in chat_tools to be found.
  approvals::DescriptorLookup lookup(const OrchestratorRun& run) {
    return [&run](std::string_view id) { return tools::resolve_visible_tool(run.catalog->chat_tools, id); };
  }

  // The run ends "waiting" with its pending approval row.
  void store_waiting(const records::RunSessionState& state) {
    // Needs a state that has been through a hold: the summary, payload and capability name are
    // dereferenced unchecked, and the first queued call supplies the capability id.
    chat::ChatRunResult result;
    result.status = "waiting";
    result.summary = *state.pending_approval_summary;
    result.timestamp = "2026-01-01T00:00:05Z";
    result.state_json = records::serialize_run_session_state(state);
    // The payload has two forms. The state carries one that deserialize_approval_payload reads,
    // while the approval row gets text that parse_approval_payload can read back.
    const auto payload = records::deserialize_approval_payload(*state.pending_approval_payload);
    ASSERT_TRUE(payload) << payload.error();
    chat::NewPendingApproval approval;
    approval.batch_id = "batch-1";
    approval.call_id = "call_1";
    approval.capability_kind = "tool";
    approval.capability_id = state.pending_tool_calls.front().tool_id;
    approval.capability_name = *state.pending_approval_capability_name;
    approval.effect = "file_access";
    approval.summary = *state.pending_approval_summary;
    approval.approval_payload_json = records::approval_payload_text(*payload);
    approval.created_at = result.timestamp;
    result.pending_approval = approval;
    // The run's status, summary and state go in together with the approval row, so the later
    // lookup finds both halves of the waiting run.
    auto stored = chat::persist_run_result(db(), "run-1", "c1", std::move(result));
    ASSERT_TRUE(stored) << stored.error();
  }

  // Reads the state back from the database, so the checks see what a decision really saved and not
  // the copy in memory. A parse error is reported and yields a default state.
  records::RunSessionState stored_state() {
    auto state = records::parse_run_session_state(text("SELECT state_json FROM execution_runs WHERE id = 'run-1'"));
    EXPECT_TRUE(state) << state.error();
    return state.value_or(records::RunSessionState{});
  }

  // Overwrites the state alone and leaves status, summary and approval row as they are. That is
  // how a test makes the queued call disagree with the request the user was shown.
  void set_stored_state(const records::RunSessionState& state) {
    // The JSON is built once and moved into the closure by value, so the transaction does not
    // depend on the caller's state object.
    auto done = write([json = records::serialize_run_session_state(state)](db::Transaction& tx)
                          -> std::expected<void, std::string> {
      auto ran = tx.run("UPDATE execution_runs SET state_json = ?1 WHERE id = 'run-1'", json);
      if (!ran) return std::unexpected(ran.error());
      return {};
    });
    ASSERT_TRUE(done) << done.error();
  }

  std::string probe;
};

TEST_F(ApprovalFlowTest, UngrantedFileReadWaitsAndChangedArgumentsRefuseTheApproval) {
  // The model calls the wrapper invoke_tool and names the real tool in capabilityId. The checks
  // below expect the wrapper to be gone: tool_id is the inner id, and the path comes from the
  // inner arguments.
  server.enqueue(ScriptedResponse::json(
      200, responses_body(std::nullopt, {function_call("call_1", "invoke_tool",
                                                       {{"capabilityId", "internal.files.read_file"},
                                                        {"arguments", {{"path", probe}}}})})));
  OrchestratorRun run = file_run();

  auto action = request_model_action(run, "Read the probe.");
  ASSERT_TRUE(action) << action.error();
  const auto& calls = std::get<records::ToolCallsAction>(*action).calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool_id, "internal.files.read_file");
  // No grant covers the probe, so the call comes back marked, with the path and kind that a grant
  // has to name.
  EXPECT_TRUE(calls[0].requires_approval);
  EXPECT_EQ(calls[0].approval_kind, "file_access");
  EXPECT_EQ(calls[0].access_path, probe);
  EXPECT_EQ(calls[0].access_kind, "file");

  // Holding fills the session state as well as returning the text for the user, and store_waiting
  // relies on those fields.
  auto held = approvals::hold_batch_for_approval(run.session_state, calls, lookup(run));
  ASSERT_TRUE(held) << held.error();
  const std::string summary = "Waiting for approval to allow internal.files.read_file to access file '" + probe + "'.";
  EXPECT_EQ(*held, summary);
  store_waiting(run.session_state);
  // Joining the columns in SQL lets one comparison cover both: 'waiting', a bar, then the summary.
  EXPECT_EQ(text("SELECT status || '|' || summary FROM execution_runs WHERE id = 'run-1'"), "waiting|" + summary);
  const auto payload = records::parse_approval_payload(
      text("SELECT approval_payload_json FROM execution_pending_approvals WHERE run_id = 'run-1'"));
  ASSERT_TRUE(payload) << payload.error();
  // std::get throws if the payload is another kind of approval, so this line also checks that a
  // file request was stored.
  const auto& file = std::get<records::FileAccessApproval>(*payload);
  EXPECT_EQ(file.path, probe);
  EXPECT_EQ(file.tier, records::FileAccessTier::Read);

  auto pending = chat::pending_capability_approval(db(), "c1");
  ASSERT_TRUE(pending && *pending) << (pending ? "none" : pending.error());
  const records::RunSessionState original = stored_state();
  // The unchanged state is kept aside, because the second half of the test puts it back and
  // approves the same request.
  records::RunSessionState changed = original;
  // The queued call now names another file than the approval row, which still holds the probe's
  // path.
  changed.pending_tool_calls[0].arguments["path"] = "/etc/hostname";
  set_stored_state(changed);
  // The grant matches the request as it was shown, in path, kind and tier, so the refusal below
  // can be put down to the changed arguments.
  const file_access::TemporaryFileAccessGrant grant{probe, "file", records::FileAccessTier::Read};
  auto refused = chat::approve_pending_capability(db(), **pending, std::nullopt, grant, "c1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The queued tool call arguments changed after approval was requested.");
  // A refusal must leave the run waiting and its approval row in place; otherwise the retry below
  // would have nothing to approve.
  EXPECT_EQ(text("SELECT status FROM execution_runs WHERE id = 'run-1'"), "waiting");
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals WHERE run_id = 'run-1'"), 1);

  // With the original arguments back, the same pending approval and the same grant are accepted.
  set_stored_state(original);
  auto approved = chat::approve_pending_capability(db(), **pending, std::nullopt, grant, "c1");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(text("SELECT status || '|' || summary FROM execution_runs WHERE id = 'run-1'"),
            "running|Approval granted; resuming execution");
  const records::RunSessionState resumed = stored_state();
  // A file approval travels as a grant in the state. The call loses its mark, but the batch is not
  // flagged as approved, unlike the write approval in the next test, which has no grant to rely
  // on.
  EXPECT_EQ(resumed.temporary_file_access_grants, std::vector{grant});
  EXPECT_FALSE(resumed.pending_tool_calls[0].requires_approval);
  EXPECT_FALSE(resumed.pending_tool_calls_approved) << "a granted call meets the access check again";
  EXPECT_FALSE(resumed.pending_approval_summary);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 0);

  // With the grant in the run, the same call now passes the access check.
  OrchestratorRun again = file_run();
  // A new run with the saved state shows that the grant survives storage and needs nothing from
  // the first run object.
  again.session_state = resumed;
  // The access check updates the call it is given, and the resumed state is const, so it works on
  // a copy.
  records::QueuedToolCall call = resumed.pending_tool_calls[0];
  const auto& read_file = tools::resolve_visible_tool(again.catalog->chat_tools, "internal.files.read_file")->get();
  ASSERT_TRUE(turn::resolve_tool_call_access(again, read_file, call));
  EXPECT_FALSE(call.requires_approval);
}

TEST_F(ApprovalFlowTest, ApprovingTheFirstOfTwoMarkedCallsReleasesOnlyIt) {
  // The 'write' access is what makes resolve_tool_call_access mark these calls; no file grant is
  // involved.
  tools::ToolDescriptor writer = tools::builtin_tool(tools::ToolKind::Internal, "internal.workspace.write_file",
                                                     "internal.workspace.write_file", "Write", "write",
                                                     nlohmann::json::object(), false, false);
  OrchestratorRun run = make_run(false);
  // The lookup goes through the run's catalog, so the new tool has to be added there before the
  // batch is held.
  run.catalog.edit().chat_tools.push_back(writer);
  std::vector<records::QueuedToolCall> calls(2);
  for (int i = 0; i < 2; ++i) {
    calls[i].tool_id = writer.id;
    calls[i].call_id = "call_" + std::to_string(i + 1);
    // The calls differ in id and path: i = 0 gives call_1 with /processes/p0/out.txt, i = 1 gives
    // call_2 with /processes/p1/out.txt. The last check uses the path to tell whose request is
    // shown.
    calls[i].arguments = {{"path", "/processes/p" + std::to_string(i) + "/out.txt"}};
    ASSERT_TRUE(turn::resolve_tool_call_access(run, writer, calls[i]));
    ASSERT_TRUE(calls[i].requires_approval);
  }
  auto held = approvals::hold_batch_for_approval(run.session_state, calls, lookup(run));
  ASSERT_TRUE(held) << held.error();
  // For more than one call the text gives the count and quotes the first call's own sentence, full
  // stop included, before ending with another. That is why it closes with two.
  EXPECT_EQ(*held, "Approval required before executing 2 tool calls. First approval-required tool: Waiting for "
                   "approval to run internal.workspace.write_file (write)..");
  store_waiting(run.session_state);

  auto pending = chat::pending_capability_approval(db(), "c1");
  ASSERT_TRUE(pending && *pending);
  auto approved = chat::approve_pending_capability(db(), **pending, std::nullopt, std::nullopt, "c1");
  ASSERT_TRUE(approved) << approved.error();
  records::RunSessionState state = stored_state();
  ASSERT_EQ(state.pending_tool_calls.size(), 2u);
  // Without a file grant the approval is recorded in this flag, and the marks on the calls show
  // how far it reaches.
  EXPECT_TRUE(state.pending_tool_calls_approved);
  EXPECT_FALSE(state.pending_tool_calls[0].requires_approval) << "the call that was shown is released";
  EXPECT_TRUE(state.pending_tool_calls[1].requires_approval) << "the other call keeps its mark";
  EXPECT_EQ(state.pending_tool_calls[1].approval_kind, "write");

  // The engine ran the first call; the second meets the gate and is shown next.
  state.pending_tool_calls.erase(state.pending_tool_calls.begin());
  // The flag belonged to the call that has just been removed, so it is cleared before the
  // remaining call is held.
  state.pending_tool_calls_approved = false;
  auto next = approvals::hold_batch_for_approval(state, state.pending_tool_calls, lookup(run));
  // Two layers are checked: the outer value says that holding worked, the inner one that there is
  // a text to show.
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "Waiting for approval to run internal.workspace.write_file (write).");
  const auto payload = records::deserialize_approval_payload(*state.pending_approval_payload);
  ASSERT_TRUE(payload);
  // The payload must now describe the second call, so its arguments are those with
  // /processes/p1/out.txt.
  EXPECT_EQ(std::get<records::RewrittenMcpApproval>(*payload).arguments, calls[1].arguments);
}

// Tries three refusals on one pending approval: an empty queue, a decision that does not fit the
// request, and a run that is no longer waiting. Each refusal has to leave the row usable for the
// next attempt.
TEST_F(ApprovalFlowTest, ApprovalRefusesARunThatMovedOn) {
  OrchestratorRun run = make_run(false);
  tools::ToolDescriptor writer = tools::builtin_tool(tools::ToolKind::Internal, "internal.notes.create",
                                                     "internal.notes.create", "Create", "write",
                                                     nlohmann::json::object(), false, false);
  run.catalog.edit().chat_tools.push_back(writer);
  records::QueuedToolCall call{.tool_id = writer.id};
  ASSERT_TRUE(turn::resolve_tool_call_access(run, writer, call));
  ASSERT_TRUE(approvals::hold_batch_for_approval(run.session_state, {call}, lookup(run)));
  store_waiting(run.session_state);
  auto pending = chat::pending_capability_approval(db(), "c1");
  ASSERT_TRUE(pending && *pending);

  records::RunSessionState empty = stored_state();
  // The copy is taken before the queue is cleared, so the valid state can be restored for the
  // second refusal.
  const records::RunSessionState original = empty;
  empty.pending_tool_calls.clear();
  set_stored_state(empty);
  auto nothing = chat::approve_pending_capability(db(), **pending, std::nullopt, std::nullopt, "c1");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), "The approved run no longer has a queued tool call to execute.");

  set_stored_state(original);
  // The queue is valid again, so what is refused here is the 'reject' decision itself, which does
  // not apply to an ordinary tool call.
  auto rejected = chat::approve_pending_capability(db(), **pending, std::string("reject"), std::nullopt, "c1");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "Only a remote agent's run-control request is rejected by resuming its run.");
  EXPECT_EQ(text("SELECT status FROM execution_runs WHERE id = 'run-1'"), "waiting");

  // The status is changed behind the approval's back, as if the run had ended after the request
  // was looked up.
  exec("UPDATE execution_runs SET status = 'failed' WHERE id = 'run-1'");
  auto moved = chat::approve_pending_capability(db(), **pending, std::nullopt, std::nullopt, "c1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "The pending run is no longer waiting and cannot be resumed.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 1) << "a refused approval writes nothing";
}

TEST_F(ApprovalFlowTest, ARejectedRunControlRequestResumesTheRunWithTheRejection) {
  auto agent = tools::builtin_tool(tools::ToolKind::A2a, "a2a.helper", "Helper", "", "write", {}, false, false);
  // No model turn is needed here: the hold builds the queued call itself, and store_waiting reads
  // the tool id from it.
  records::RunSessionState state;
  records::A2aRunControlRequest request;
  request.task_id = "task-1";
  // The decision passed further down, 'reject', is one of the actions the request allows.
  request.allowed_actions = {"approve", "reject"};
  ASSERT_TRUE(approvals::hold_run_control_request(state, agent, request));
  store_waiting(state);
  // A waiting approval step is added for the decision to be recorded in. Its output starts as an
  // array, while the checks below need an object with named members.
  exec("INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, started_at, tool_name, output_json) "
       "VALUES ('s1', 'run-1', 'orchestrator', 'approval', 'waiting', 'x', 'Helper', '[1]')");
  auto pending = chat::pending_capability_approval(db(), "c1");
  ASSERT_TRUE(pending && *pending);
  auto resumed = chat::approve_pending_capability(db(), **pending, std::string("reject"), std::nullopt, "c1");
  ASSERT_TRUE(resumed) << resumed.error();
  // Rejecting a remote agent's request still resumes the run, with the same summary as an
  // approval. The decision itself is found in the step and in the queued call.
  EXPECT_EQ(text("SELECT status || '|' || summary FROM execution_runs WHERE id = 'run-1'"),
            "running|Approval granted; resuming execution");
  const auto output = nlohmann::json::parse(text("SELECT output_json FROM execution_steps WHERE id = 's1'"));
  EXPECT_EQ(output["decision"], "rejected");
  EXPECT_EQ(output["actor"], "user");
  EXPECT_EQ(output.size(), 3u);
  const records::RunSessionState after = stored_state();
  // The answer for the agent travels in the queued call's arguments, where the action is 'reject',
  // while the step records 'rejected'.
  auto continuation = records::a2a_run_control_continuation_of(after.pending_tool_calls.at(0).arguments);
  ASSERT_TRUE(continuation && *continuation);
  EXPECT_EQ((*continuation)->action, "reject");
}

TEST_F(ApprovalFlowTest, RejectionAndRevisionCompleteTheRunAndLeaveTheirTranscriptEntry) {
  struct Case {
    std::string name;
    // Chooses the function under test: true sends the request back for revision, false rejects it.
    bool revision;
    std::string summary;
    std::string step_decision;
    std::string role;
  };
  for (const auto& c : std::vector<Case>{{"rejection", false, "Write request rejected by user", "rejected", "user"},
                                         {"revision", true, "Write request sent back for revision",
                                          "revision_requested", "assistant"}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM execution_pending_approvals");
    // The cases share one run, which the first leaves as 'completed', so the second puts it back
    // to 'running' before storing it as waiting.
    exec("UPDATE execution_runs SET status = 'running' WHERE id = 'run-1'");
    OrchestratorRun run = make_run(false);
    tools::ToolDescriptor writer = tools::builtin_tool(tools::ToolKind::Internal, "internal.workspace.delete_file",
                                                       "internal.workspace.delete_file", "Delete", "destructive",
                                                       nlohmann::json::object(), false, false);
    run.catalog.edit().chat_tools.push_back(writer);
    records::QueuedToolCall call{.tool_id = writer.id, .arguments = {{"path", "/processes/p/x"}}};
    ASSERT_TRUE(turn::resolve_tool_call_access(run, writer, call));
    ASSERT_TRUE(approvals::hold_batch_for_approval(run.session_state, {call}, lookup(run)));
    store_waiting(run.session_state);
    // Taken after storing, to show that this kind of decision closes the run without rewriting its
    // state. An approval, by contrast, saves a changed one.
    const std::string state_before = text("SELECT state_json FROM execution_runs WHERE id = 'run-1'");
    auto pending = chat::pending_capability_approval(db(), "c1");
    ASSERT_TRUE(pending && *pending);
    auto done = c.revision ? chat::request_pending_write_change(db(), "c1", **pending, "Sent back.", "2026-01-02T00:00:00Z")
                           : chat::reject_pending_write(db(), "c1", **pending, "2026-01-02T00:00:00Z");
    ASSERT_TRUE(done) << done.error();
    // The time passed in with the decision becomes the run's finish time.
    EXPECT_EQ(text("SELECT status || '|' || summary || '|' || finished_at FROM execution_runs WHERE id = 'run-1'"),
              "completed|" + c.summary + "|2026-01-02T00:00:00Z");
    EXPECT_EQ(text("SELECT state_json FROM execution_runs WHERE id = 'run-1'"), state_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 0);
    // The highest rowid is the newest message, so this reads the entry the decision has just
    // added.
    const std::string last = text("SELECT role || '|' || content FROM execution_messages ORDER BY rowid DESC LIMIT 1");
    if (c.revision) {
      EXPECT_EQ(last, "assistant|Sent back.");
    } else {
      // A rejection leaves generated tool feedback under the user role, naming the tool; a
      // revision leaves the caller's own text under the assistant role.
      EXPECT_EQ(last,
                R"(user|{"message":"The pending write request for internal.workspace.delete_file was rejected by the user.","tool":"internal.workspace.delete_file","type":"tool_feedback"})");
    }
    // The old pending object is used again after the run has completed. The stored status decides,
    // so a second decision is refused, whichever kind came first.
    auto again = chat::reject_pending_write(db(), "c1", **pending, "2026-01-03T00:00:00Z");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The pending run is no longer waiting and cannot be resolved.");
  }
}

}  // namespace
}  // namespace morvane::orchestrator::testing
