/*
 * Runs lists of tool calls through the executor and checks what they leave behind: the returned
 * step, the progress updates, the counts in the session state and the calls that reached a tool.
 * Builtin calls show up in the fixture's `executed` list, MCP calls go to a recording fake, and
 * remote agents are fakes that pause or refuse. A test offers its tools first, because a call to a
 * tool that is not visible is refused before anything runs. The last two tests check result
 * records, summary lines and record durability without executing a call.
 */
#include "orchestrator/engine/tool_call_executor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "orchestrator/engine/engine_fixture.hpp"
#include "orchestrator/engine/run_loop.hpp"
#include "orchestrator/engine/tool_results.hpp"
#include "tools/parallel_tool_batch.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::orchestrator {
namespace {

using testing::call_of;
using testing::internal_tool;
using testing::mcp_tool;

// Records the order in which MCP calls reach it.
class RecordingMcp : public tools::McpRuntime {
 public:
  // Discovery finds nothing here; the tests offer their MCP descriptors to the catalog themselves.
  std::expected<std::vector<tools::McpToolRecord>, std::string> server_tools(
      const tools::McpServerRecord&) const override {
    return std::vector<tools::McpToolRecord>{};
  }
  // The tool's name decides the outcome: a name starting with "fail" gives an error, others give a
  // text result. The call is recorded before that choice, so failed calls are in the list too.
  std::expected<nlohmann::json, std::string> call_tool(const tools::McpServerRecord&, const std::string& tool_name,
                                                       const nlohmann::json&,
                                                       const async::CancellationToken&) const override {
    // Calls may arrive from several runtime threads at once, and push_back on a shared vector
    // needs the lock.
    std::lock_guard lock(mutex_);
    calls.push_back(tool_name);
    // Far longer than a summary line may be, so a test can see the text being cut.
    if (tool_name.starts_with("fail")) return std::unexpected(std::string(400, 'x'));
    return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", "ok"}}})}};
  }
  // Mutable because call_tool is const in the interface. Tests read it without the lock, after
  // execute has returned.
  mutable std::vector<std::string> calls;

 private:
  mutable std::mutex mutex_;
};

// An agent that pauses its task for the user's approval.
class PausingAgent : public tools::A2aRuntime {
 public:
  std::expected<std::vector<tools::A2aAgentCardSummary>, std::string> agent_cards(
      const std::vector<tools::A2aAgentRecord>&) const override {
    return std::vector<tools::A2aAgentCardSummary>{};
  }
  std::expected<tools::A2aTaskOutcome, std::string> call_agent(const tools::A2aAgentRecord&, const std::string&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<nlohmann::json>&,
                                                               const async::CancellationToken&) const override {
    // The waiting summary is built from these fields: the allowed actions, the task id and the
    // agent's own question.
    records::A2aRunControlRequest request;
    request.task_id = "task-7";
    request.allowed_actions = {"approve", "reject"};
    request.summary = "Delete the branch?";
    return tools::A2aTaskOutcome{tools::A2aTaskInputRequired{"Needs approval", request, nlohmann::json::object()}};
  }
  // The pause test ends at the waiting step, so an attempt to resume would show up as this error.
  std::expected<tools::A2aTaskOutcome, std::string> resume_run_control(const tools::A2aAgentRecord&,
                                                                       const records::A2aRunControlRequest&,
                                                                       const std::string&,
                                                                       const async::CancellationToken&) const override {
    return std::unexpected(std::string("not resumed here"));
  }
};

// Stands in where a run needs an agent runtime but no agent is called. Listing succeeds with
// nothing in it; calling or resuming fails.
class NoAgents : public tools::A2aRuntime {
 public:
  std::expected<std::vector<tools::A2aAgentCardSummary>, std::string> agent_cards(
      const std::vector<tools::A2aAgentRecord>&) const override {
    return std::vector<tools::A2aAgentCardSummary>{};
  }
  std::expected<tools::A2aTaskOutcome, std::string> call_agent(const tools::A2aAgentRecord&, const std::string&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<nlohmann::json>&,
                                                               const async::CancellationToken&) const override {
    return std::unexpected(std::string("no agents"));
  }
  std::expected<tools::A2aTaskOutcome, std::string> resume_run_control(const tools::A2aAgentRecord&,
                                                                       const records::A2aRunControlRequest&,
                                                                       const std::string&,
                                                                       const async::CancellationToken&) const override {
    return std::unexpected(std::string("no agents"));
  }
};

class ToolCallExecutorTest : public testing::EngineTest {
 protected:
  // The run and the fixture share one recording fake, so a test can read the calls afterwards. A
  // test that skips this leaves the run without an MCP runtime, which the refusal table relies on.
  void with_runtimes() {
    run.tool_services.mcp = mcp;
    run.tool_services.a2a = std::make_shared<NoAgents>();
  }

  // Plays the part of the loop guard by raising the iteration before the calls run. Step keys
  // contain that number, so the first execute in a test yields tool-call-1-1 and the second starts
  // at tool-call-2-1.
  std::expected<TurnStep, std::string> execute(std::vector<records::QueuedToolCall> calls) {
    run.session_state.loop_iteration += 1;
    return execute_tool_calls(run, *run.catalog, std::move(calls));
  }

  std::shared_ptr<RecordingMcp> mcp = std::make_shared<RecordingMcp>();
};

// A key is made of the iteration and the call's place among the calls that are shown. The system
// call in the middle takes no number, so the search after it is 1-2 and not 1-3.
TEST_F(ToolCallExecutorTest, StepKeysCountCallsWithinTheIterationAndSystemCallsGetNone) {
  offer(internal_tool("internal.files.read_file"));
  offer(internal_tool("internal.files.search"));
  auto plain_system = internal_tool("internal.update_task");
  plain_system.kind = tools::ToolKind::System;
  offer(plain_system);
  auto first = execute({call_of("internal.files.read_file"), call_of("internal.update_task"),
                        call_of("internal.files.search")});
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = execute({call_of("internal.files.search")});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(step_keys(), (std::vector<std::string>{"tool-call-1-1", "tool-call-1-2", "tool-call-2-1"}));
  // Though it has no step, the system call still gets its line in the note.
  EXPECT_EQ(std::get<FeedbackStep>(*first).note,
            "Executed 3 tool calls: Did internal.files.read_file {} | Did internal.update_task {} | Did "
            "internal.files.search {}");
  // Three calls and then one: system calls count against the budget as well.
  EXPECT_EQ(run.session_state.tool_calls_used, 4u);
  EXPECT_EQ(run.session_state.last_tool_id, "internal.files.search");
  // Three calls are shown, with one update at the start and one at the end, which makes six. Index
  // 1 is therefore the end of the first call.
  ASSERT_EQ(updates.size(), 6u);
  EXPECT_EQ(updates[1].step.status, "completed");
  EXPECT_EQ(updates[1].step.title, "Run internal.files.read_file");
}

TEST_F(ToolCallExecutorTest, EveryExecutedCallLeavesAStartAndAnEndTrace) {
  auto hub = events::new_event_hub();
  run.tool_services.event_hub = hub;
  // Subscribed before the call runs, so that the start trace falls within the subscription.
  auto receiver = hub.subscribe_runtime_events();
  offer(internal_tool("internal.files.read_file"));
  auto step = execute({call_of("internal.files.read_file")});
  ASSERT_TRUE(step.has_value()) << step.error();
  std::vector<events::RuntimeEvent> traces;
  // Drains what has already arrived and stops at the first answer that is not an event. The bound
  // keeps the test from spinning, and the category check drops events that are not about tool
  // calls.
  for (int i = 0; i < 64; ++i) {
    auto next = receiver.try_recv();
    if (!std::holds_alternative<events::RuntimeEvent>(next)) break;
    auto& event = std::get<events::RuntimeEvent>(next);
    if (event.category == "tool_call") traces.push_back(std::move(event));
  }
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].code, "tool.call.started");
  // The hash is pinned as a literal, so a change in how arguments are written out or hashed shows
  // up here.
  EXPECT_EQ(traces[0].attributes["argumentsHash"], "5477a4babbc26733");
  EXPECT_EQ(traces[0].attributes["argumentsPreview"], "{}");
  // The call was built without an id, and the trace carries the tool's id in this field.
  EXPECT_EQ(traces[0].call_id, "internal.files.read_file");
  EXPECT_EQ(traces[1].code, "tool.call.completed");
  EXPECT_EQ(traces[1].attributes["ok"], true);
}

// Mixes two builtins with four MCP calls, one of which fails, and expects all six to be reached.
// No async runtime is set here, and the MCP calls are compared in their exact order.
TEST_F(ToolCallExecutorTest, BatchesRunBuiltinsAloneAndSafeMcpCallsTogether) {
  with_runtimes();
  offer(internal_tool("internal.a"));
  offer(mcp_tool("srv", "one", "read_only"));
  offer(mcp_tool("srv", "two", "read_only"));
  offer(mcp_tool("srv", "solo", "read_only", true, true));
  offer(mcp_tool("srv", "fail_three", "read_only"));
  offer(internal_tool("internal.b"));
  auto step = execute({call_of("internal.a"), call_of("mcp.srv.one"), call_of("mcp.srv.two"), call_of("mcp.srv.solo"),
                       call_of("mcp.srv.fail_three"), call_of("internal.b")});
  ASSERT_TRUE(step.has_value()) << step.error();
  EXPECT_EQ(mcp->calls, (std::vector<std::string>{"one", "two", "solo", "fail_three"}));
  // Counts the two builtins alone; the four MCP calls are in the fake's list.
  EXPECT_EQ(executed.size(), 2u);
  // The 400-character error is cut to 157 characters plus "...", 160 in all.
  const auto& note = std::get<FeedbackStep>(*step).note;
  // A failing MCP call does not end the action; its line names the failure.
  EXPECT_NE(note.find("Run srv.fail_three failed: " + std::string(157, 'x') + "..."), std::string::npos) << note;
  EXPECT_EQ(run.session_state.last_tool_id, "internal.b");
}

TEST_F(ToolCallExecutorTest, SafeCallsRunOnTheRuntimeAndResultsComeInCallOrder) {
  with_runtimes();
  // The run is given the address of this local, so it has to live until execute returns.
  async::Runtime runtime(async::RuntimeOptions{1, 4});
  run.tool_services.runtime = &runtime;
  offer(mcp_tool("srv", "one", "read_only"));
  offer(mcp_tool("srv", "fail_two", "read_only"));
  offer(mcp_tool("srv", "three", "read_only"));
  auto step = execute({call_of("mcp.srv.one"), call_of("mcp.srv.fail_two"), call_of("mcp.srv.three")});
  ASSERT_TRUE(step.has_value()) << step.error();
  // Calls that run together may reach the server in any order, so the names are sorted before
  // comparing. The note and the step keys below must still follow the order of the action.
  auto sorted = mcp->calls;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted, (std::vector<std::string>{"fail_two", "one", "three"}));
  const auto& note = std::get<FeedbackStep>(*step).note;
  EXPECT_TRUE(note.starts_with("Executed 3 tool calls: MCP one: ")) << note;
  EXPECT_NE(note.find(" | Run srv.fail_two failed: "), std::string::npos) << note;
  EXPECT_EQ(step_keys(), (std::vector<std::string>{"tool-call-1-1", "tool-call-1-2", "tool-call-1-3"}));
  // Here the starts come first, at indexes 0 to 2, and the ends follow in call order from 3. Index
  // 4 is the end of the second call, the one that fails.
  EXPECT_EQ(updates[4].step.status, "failed");
  EXPECT_EQ(run.session_state.last_tool_id, "mcp.srv.three");
}

// The agent's pause does not cut the action short: the MCP call after it still runs, and only then
// does the turn end in a waiting step. The decision is queued as a pending call for the user.
TEST_F(ToolCallExecutorTest, ARemoteAgentsPauseWaitsAfterTheWholeAction) {
  run.tool_services.mcp = mcp;
  run.tool_services.a2a = std::make_shared<PausingAgent>();
  tools::ToolDescriptor agent;
  agent.kind = tools::ToolKind::A2a;
  agent.id = "a2a.helper";
  agent.name = "Helper";
  agent.description = "Helper agent";
  agent.effect = "write";
  agent.a2a = tools::A2aAgentTarget{{}, "helper", {}};
  offer(agent);
  offer(mcp_tool("srv", "one", "read_only"));
  // The id is given so that the queued decision can be tied back to this call.
  auto step = execute({call_of("a2a.helper", {{"task", "clean up"}}, "call-a"), call_of("mcp.srv.one")});
  ASSERT_TRUE(step.has_value()) << step.error();
  EXPECT_EQ(std::get<WaitingStep>(*step).summary,
            "Helper requires you to approve or reject remote task task-7. The agent says: Delete the branch?");
  EXPECT_EQ(mcp->calls, (std::vector<std::string>{"one"}));
  const auto& state = run.session_state;
  ASSERT_EQ(state.pending_tool_calls.size(), 1u);
  EXPECT_EQ(state.pending_tool_calls[0].approval_kind, "a2a_run_control");
  EXPECT_TRUE(state.pending_tool_calls[0].requires_approval);
  // The decision's outcome will answer the model's call that asked.
  EXPECT_EQ(state.pending_tool_calls[0].answers_call_id, "call-a");
  // The queued entry has no id of its own; answers_call_id is its link to the model's call.
  EXPECT_FALSE(state.pending_tool_calls[0].call_id);
  // Both calls count, and the queued decision adds nothing to the budget.
  EXPECT_EQ(state.tool_calls_used, 2u);
  // No approval step is shown for this wait.
  EXPECT_EQ(step_keys(), (std::vector<std::string>{"tool-call-1-1", "tool-call-1-2"}));
}

// The checks cover the whole action before its first call. In the first row internal.a is fine and
// comes first, yet it must not run because the second call is unknown. In the second row 8 used
// plus 3 requested is 11, over the limit of 10.
TEST_F(ToolCallExecutorTest, RefusalsBeforeAnyCallRuns) {
  offer(internal_tool("internal.a"));
  offer(mcp_tool("srv", "one", "read_only"));
  struct Case {
    const char* name;
    std::vector<records::QueuedToolCall> calls;
    std::optional<std::uint64_t> limit;
    std::string error;
  };
  const Case cases[] = {
      {"gone from the catalog", {call_of("internal.a"), call_of("internal.gone")}, std::nullopt,
       "Tool 'internal.gone' was visible during normalization but could not be found during execution: Tool "
       "'internal.gone' is not visible in this run."},
      {"over the limit", {call_of("internal.a"), call_of("internal.a"), call_of("internal.a")}, 10,
       "budget.exceeded: tool-call limit exceeded (used=8, requested=3, limit=10)"},
      {"no MCP runtime", {call_of("mcp.srv.one")}, std::nullopt, "MCP runtime was not available in run context."},
  };
  for (const auto& c : cases) {
    run.tool_call_limit = c.limit;
    // Set again for each row, since all rows share one run and the expected budget error quotes
    // this number.
    run.session_state.tool_calls_used = 8;
    auto step = execute(c.calls);
    ASSERT_FALSE(step.has_value()) << c.name;
    EXPECT_EQ(step.error(), c.error) << c.name;
    EXPECT_TRUE(executed.empty()) << c.name;
  }
  // Reaching the limit exactly is allowed.
  run.tool_call_limit = 10;
  // Back to 8, whatever the rows above left, so that two more calls land exactly on 10.
  run.session_state.tool_calls_used = 8;
  ASSERT_TRUE(execute({call_of("internal.a"), call_of("internal.a")}).has_value());
  EXPECT_EQ(run.session_state.tool_calls_used, 10u);
}

// A tool that ran and failed is its call's result: the action ends with
// feedback for the model (no corrective turn), the later calls not run; an
// error no turn can repair still ends the action.
TEST_F(ToolCallExecutorTest, AFailingBuiltinIsAResultAndTheLaterCallsDoNotRun) {
  struct Case {
    std::string failure;
    bool ends_action;
  };
  // The two texts differ in what a further turn could do about them: the first goes to the model
  // as feedback, the second carries the storage.busy code and ends the action as an error.
  for (const Case& c : {Case{"disk on fire", false}, Case{"storage.busy: the database is locked", true}}) {
    SCOPED_TRACE(c.failure);
    // The counts below are exact, so a round must not inherit calls or updates from the one
    // before. Tools and the hook are set up after this.
    reset();
    offer(internal_tool("internal.a"));
    offer(internal_tool("internal.b"));
    on_builtin = [&](const tools::ToolDescriptor& d, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
      // Only internal.a fails. internal.b would succeed, so its absence from the list comes from
      // the failure before it.
      if (d.id == "internal.a") return std::unexpected(c.failure);
      return nlohmann::json{{"ok", true}};
    };
    auto step = execute({call_of("internal.a"), call_of("internal.b")});
    EXPECT_EQ(executed.size(), 1u);
    // The budget is charged for the whole action: two calls count although one ran.
    EXPECT_EQ(run.session_state.tool_calls_used, 2u);
    // Both updates belong to internal.a; the call that did not run shows no step at all.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].step.status, "failed");
    EXPECT_EQ(updates[1].step.detail, c.failure);
    if (c.ends_action) {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error(), c.failure);
    } else {
      ASSERT_TRUE(step.has_value()) << step.error();
      ASSERT_TRUE(std::holds_alternative<FeedbackStep>(*step));
      EXPECT_EQ(std::get<FeedbackStep>(*step).note, c.failure);
      EXPECT_EQ(run.session_state.corrective_turns, 0u);
    }
  }
}

// Runs the same stop twice, with and without progress reporting, because the calls must be held
// back by the stop itself and not by the refusal to show another step.
TEST_F(ToolCallExecutorTest, AStoppedProcessNodeOrWorkerRunDeletesNothingMore) {
  for (bool worker : {false, true}) {
    reset();
    run.mode = RunMode::ProcessNode;
    if (worker) run.progress = nullptr;  // workers show no steps, so nothing refuses the calls
    offer(internal_tool("internal.workspace.delete_file", "destructive"));
    // The stop arrives while the first delete runs.
    on_builtin = [this](const tools::ToolDescriptor&, const nlohmann::json&) -> std::expected<nlohmann::json, std::string> {
      // The running delete still finishes and reports success. The stop takes effect before the
      // next call, so path a is deleted while b and c are not.
      run.cancellation.cancel();
      return nlohmann::json{{"ok", true}};
    };
    model.then(records::ToolCallsAction{{call_of("internal.workspace.delete_file", {{"path", "a"}}),
                                         call_of("internal.workspace.delete_file", {{"path", "b"}}),
                                         call_of("internal.workspace.delete_file", {{"path", "c"}})}});
    // Goes through the whole loop, so the cancellation error also has to pass the feedback
    // handling without being turned into a corrective turn. One model action is enough for that.
    auto outcome = run_orchestrator_loop(run);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "operation.cancelled: tool execution cancelled");
    EXPECT_EQ(executed, (std::vector<std::string>{"internal.workspace.delete_file {\"path\":\"a\"}"})) << worker;
  }
}

// Shows how a result is judged. An output marked isError fails the call even when ok is true,
// while an ok that is not a boolean does not count as a failure. The line shown is the summary or
// the error text, or a fixed phrase when there is neither.
TEST_F(ToolCallExecutorTest, BuiltinRecordsAndSummaryLines) {
  struct Case {
    std::expected<nlohmann::json, std::string> dispatched;
    bool ok;
    std::string line;
  };
  const Case cases[] = {
      {nlohmann::json{{"ok", true}, {"output", {{"isError", true}}}}, false, "Tool completed."},
      {nlohmann::json{{"summary", "Read it."}}, true, "Read it."},
      {nlohmann::json{{"ok", "no"}}, true, "Tool completed."},
      {std::unexpected(std::string("bad path")), false, "bad path"},
  };
  for (const auto& c : cases) {
    auto record = builtin_result_record(call_of("internal.a", {}, "call-1"), c.dispatched);
    EXPECT_EQ(record["ok"], c.ok) << record.dump();
    EXPECT_EQ(record["callId"], "call-1");
    EXPECT_EQ(record["toolId"], "internal.a");
    EXPECT_EQ(builtin_summary_line(record), c.line);
  }
  // No call and several calls give a counted line; a single call's line stands alone, without the
  // count.
  EXPECT_EQ(executed_calls_summary({}), "Executed 0 tool calls.");
  EXPECT_EQ(executed_calls_summary({"a"}), "a");
  EXPECT_EQ(executed_calls_summary({"a", "b", "c"}), "Executed 3 tool calls: a | b | c");
}

// A call's records may wait for the next synced write only when nothing the
// call does could be repeated by losing them: our own tools that only read.
TEST(CallRecordDurability, OnlyOurOwnReadingToolsLeaveTheirRecordsToTheNextSyncedWrite) {
  using tools::ToolKind;
  // Reading is not enough by itself: MCP and agent tools stay synced even when marked read_only,
  // and an empty effect is treated like a write.
  struct Case {
    ToolKind kind;
    std::string effect;
    db::Durability expected;
  };
  const Case cases[] = {
      {ToolKind::Internal, "read_only", db::Durability::Deferred},
      {ToolKind::System, "read_only", db::Durability::Deferred},
      {ToolKind::Internal, "write", db::Durability::Synced},
      {ToolKind::Internal, "destructive", db::Durability::Synced},
      {ToolKind::Internal, "", db::Durability::Synced},
      {ToolKind::Mcp, "read_only", db::Durability::Synced},
      {ToolKind::A2a, "read_only", db::Durability::Synced},
  };
  for (const auto& c : cases) {
    tools::ToolDescriptor descriptor;
    // Kind and effect are the only fields set, so the answer has to come from these two.
    descriptor.kind = c.kind;
    descriptor.effect = c.effect;
    EXPECT_EQ(call_record_durability(descriptor), c.expected) << tools::tool_kind_text(c.kind) << " " << c.effect;
  }
}

}  // namespace
}  // namespace morvane::orchestrator
