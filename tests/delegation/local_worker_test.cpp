// The local worker's run as the model turn sees it: its identity, limits,
// tools and history, built from a copy of the dispatching run.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "delegation/delegation_worker.hpp"
#include "tools/tool_descriptor.hpp"

namespace morvane::delegation::local_worker_test {
namespace {

using nlohmann::json;
using orchestrator::OrchestratorRun;

// The one string fills three arguments, so the visibility checks can tell the descriptors apart by
// id alone.
tools::ToolDescriptor tool(const std::string& id) {
  return tools::builtin_tool(tools::ToolKind::Internal, id, id, id, "read_only", json::object(), false, false);
}

// Kind repeats the role and content repeats the id, so a selected message can be named by its id.
// `agent` stays empty for the person's own messages; giving one marks a "user" message that came
// from an agent, which the context policy test depends on.
records::MessageRecord message(const std::string& id, const std::string& role,
                               std::optional<std::string> agent = std::nullopt) {
  return {.id = id, .role = role, .kind = role, .agent_name = std::move(agent), .content = id, .created_at = "t",
          .attachments = {}};
}

// The baseline the tests vary one field at a time. Its limits lie inside the accepted ranges, and
// the policy "none" leaves the worker's history with nothing but the assignment.
DelegationTask local_task() {
  DelegationTask task;
  task.id = "task-1";
  task.objective = "sum";
  task.assigned_capability_id = "local-agent:default";
  task.delegation_mode = "local";
  task.context_policy = "none";
  task.timeout_seconds = 60;
  task.max_model_turns = 20;
  task.max_tool_calls = 50;
  task.max_tokens = 1000;
  task.depth = 1;
  return task;
}

// The parent of the worker: a chat run whose model records the run it is
// asked from and answers with `action`.
struct Parent {
  OrchestratorRun run;
  // A copy, because the worker's run is local to the call and is gone when the test looks at it.
  // It stays empty when the model was never asked, which is how the refused tasks are told from
  // the ones that ran.
  std::optional<OrchestratorRun> seen;
  // A final answer on the first turn, so a run ends after one model request unless a test sets
  // another action.
  records::ModelAction action = records::FinalOutputAction{{{"summary", "s"}}};

  Parent() {
    run.run_id = "run-1";
    run.conversation_id = "conv-1";
    run.catalog = tools::CapabilityCatalog{};
    for (const char* id : {"internal.files.read_file", "internal.delegation.dispatch", "internal.web.fetch"})
      run.catalog.edit().process_node_tools.push_back(tool(id));
    run.history = {message("m0", "user"), message("m1", "assistant")};
    // The worker's run inherits this callback with the copy of `run`, so its request lands here
    // and can be recorded. The lambda holds `this`: a Parent that was copied or moved would still
    // write into the original object, so the tests build each one in place.
    run.request_model_action = [this](OrchestratorRun& worker,
                                      std::string_view) -> std::expected<records::ModelAction, std::string> {
      // Keeps the first request, the state the worker started with, before later turns could add
      // to its history.
      if (!seen) seen = worker;
      return action;
    };
  }

  // Needs `seen` to be filled. The ids keep the catalog's order, and the callers compare whole
  // vectors, so order counts as well as membership.
  std::vector<std::string> visible() const {
    std::vector<std::string> ids;
    for (const auto& d : seen->catalog->process_node_tools) ids.push_back(d.id);
    return ids;
  }
};

TEST(LocalWorkerTest, TheWorkerRunsOnItsOwnIdentityWithTheTasksLimits) {
  Parent parent;
  auto task = local_task();
  // All four limits lie outside what a worker may have. The run gets the nearest bound: 500 turns
  // become 100, 0 tool calls and -5 tokens both become 1, and 100000 seconds become 86400, one
  // day.
  task.max_model_turns = 500;
  task.max_tool_calls = 0;
  task.max_tokens = -5;
  task.timeout_seconds = 100000;
  // Taken before the call, so the deadline can't be earlier than this plus 86400 seconds. The
  // upper check leaves the setup less than one second.
  const auto before = std::chrono::steady_clock::now();
  const auto outcome = run_delegated_worker_task(parent.run, task);
  ASSERT_TRUE(std::holds_alternative<WorkerCompleted>(outcome));
  EXPECT_EQ(std::get<WorkerCompleted>(outcome).value, json({{"summary", "s"}}));

  const OrchestratorRun& worker = *parent.seen;
  EXPECT_EQ(worker.run_id, "delegation:task-1");
  EXPECT_EQ(worker.mode, records::RunMode::ProcessNode);
  EXPECT_EQ(worker.conversation_id, "conv-1");
  EXPECT_EQ(worker.max_iterations, 100u);
  EXPECT_EQ(worker.tool_call_limit, 1u);
  EXPECT_EQ(worker.token_limit, 1u);
  EXPECT_GE(*worker.deadline, before + std::chrono::seconds(86400));
  EXPECT_LT(*worker.deadline, before + std::chrono::seconds(86401));
  EXPECT_EQ(worker.output_schema, default_task_result_schema());
  ASSERT_EQ(worker.history.size(), 1u);  // "none": the assignment alone
  const json assignment = json::parse(worker.history[0].content);
  // The assignment tells the worker the stored 500, while the run itself is held to 100.
  EXPECT_EQ(assignment["limits"]["modelTurns"], 500);
  EXPECT_EQ(assignment["task"], "task-1");
}

TEST(LocalWorkerTest, TheTaskChoosesWhichOfTheParentsToolsTheWorkerSees) {
  struct Case {
    std::int64_t depth;
    std::vector<std::string> allowed;
    std::vector<std::string> forbidden;
    std::vector<std::string> visible;
  };
  // An empty allowed list means no restriction, and a forbidden id is removed even when it is also
  // allowed. At depth 2 the dispatch tool is dropped in either case: allowing it alone leaves an
  // empty list, not the full one.
  const std::vector<Case> cases = {
      {1, {}, {}, {"internal.files.read_file", "internal.delegation.dispatch", "internal.web.fetch"}},
      {1, {}, {"internal.web.fetch"}, {"internal.files.read_file", "internal.delegation.dispatch"}},
      {1, {"internal.web.fetch", "internal.files.read_file"}, {"internal.web.fetch"}, {"internal.files.read_file"}},
      {2, {"internal.delegation.dispatch"}, {}, {}},
      {2, {}, {}, {"internal.files.read_file", "internal.web.fetch"}},
  };
  for (const auto& c : cases) {
    Parent parent;
    auto task = local_task();
    task.depth = c.depth;
    task.allowed_capability_ids = c.allowed;
    task.forbidden_capability_ids = c.forbidden;
    (void)run_delegated_worker_task(parent.run, task);
    // Stops here if the model was never asked, since visible() reads through `seen`.
    ASSERT_TRUE(parent.seen);
    EXPECT_EQ(parent.visible(), c.visible) << c.depth;
  }
}

TEST(LocalWorkerTest, EndsOtherThanByAnAnswerBecomeTheirOutcomes) {
  Parent waiting;
  // The text of the approval request becomes the summary of the outcome, in the same JSON shape as
  // a finished answer.
  waiting.action = records::AwaitApprovalAction{"Approve the write."};
  const auto approval = run_delegated_worker_task(waiting.run, local_task());
  ASSERT_TRUE(std::holds_alternative<WorkerNeedsApproval>(approval));
  EXPECT_EQ(std::get<WorkerNeedsApproval>(approval).value, json({{"summary", "Approve the write."}}));

  Parent stopped;
  // Cancelled before the worker is built, so the check ahead of the first turn ends the run as a
  // failure.
  stopped.run.cancellation.cancel();
  const auto cancelled = run_delegated_worker_task(stopped.run, local_task());
  EXPECT_EQ(std::get<WorkerFailed>(cancelled).error, "Run stopped before the next orchestrator turn.");

  Parent unused;
  auto foreign = local_task();
  // The capability is matched by exact case, so "Local-Agent" is not "local-agent".
  foreign.assigned_capability_id = "Local-Agent:default";
  EXPECT_EQ(std::get<WorkerFailed>(run_delegated_worker_task(unused.run, foreign)).error,
            "Unknown local worker capability 'Local-Agent:default'.");
  // Starts again from a valid task, so the artifact is the one thing left to refuse. This parent
  // has no database to load it from.
  foreign = local_task();
  foreign.input_artifact_ids = {"nope"};
  EXPECT_EQ(std::get<WorkerFailed>(run_delegated_worker_task(unused.run, foreign)).error,
            "Delegation artifacts require database access.");
  // Both refusals came before the model was asked.
  EXPECT_FALSE(unused.seen);
}

TEST(LocalWorkerTest, TheContextPolicyCountsUserTurnsFromTheEnd) {
  OrchestratorRun parent;
  // Two messages count as user turns, u0 and u4. x5 and x6 have the role "user" but carry an agent
  // name, so they belong to the turn that u4 opened.
  parent.history = {message("u0", "user"),      message("a1", "assistant"), message("a2", "assistant"),
                    message("a3", "assistant"), message("u4", "user"),      message("x5", "user", "helper"),
                    message("x6", "user", "helper")};
  struct Case {
    std::string policy;
    std::optional<std::int64_t> turns;
    std::string first;  // none: nothing selected
    std::size_t count;
  };
  // One recent turn starts at u4 and takes 3 messages: u4, x5 and x6. Asking for 3 turns when
  // there are 2 gives the whole history, and so does "recent" without a count. "latest" still
  // gives the last turn with a count of 0, and "all" and "none" pay no heed to theirs.
  const std::vector<Case> cases = {
      {"recent", 1, "u4", 3}, {"latest", 0, "u4", 3}, {"recent", 3, "u0", 7},
      {"recent", std::nullopt, "u0", 7}, {"all", 1, "u0", 7}, {"none", 6, "", 0},
  };
  for (const auto& c : cases) {
    auto task = local_task();
    task.context_policy = c.policy;
    task.context_turns = c.turns;
    const auto selected = select_worker_context_messages(parent, task);
    ASSERT_EQ(selected.size(), c.count) << c.policy;
    // front() on an empty selection is undefined, so the "none" case is checked by its size alone.
    if (c.count > 0) EXPECT_EQ(selected.front().id, c.first) << c.policy;
  }
}

TEST(LocalWorkerTest, TheAssignmentCarriesTheStoredLimitsAndCriteria) {
  auto task = local_task();
  task.max_cost_micros = 250;
  // A criterion may be plain text or an object, and both reach the assignment unchanged.
  task.completion_criteria = {"tests pass", json{{"metric", 1}}};
  const json assignment = delegation_assignment(task, {});
  EXPECT_EQ(assignment["limits"], json({{"costMicros", 250}, {"modelTurns", 20}, {"timeoutSeconds", 60},
                                        {"tokens", 1000}, {"toolCalls", 50}}));
  EXPECT_EQ(assignment["completionCriteria"], json({"tests pass", {{"metric", 1}}}));
  EXPECT_EQ(assignment["requiredResult"]["summary"], "short outcome");
  // Pins the text as well as the values: two-space indentation, and keys in the sorted order of
  // nlohmann's default object, which puts completionCriteria first.
  EXPECT_TRUE(assignment.dump(2).starts_with("{\n  \"completionCriteria\": [\n    \"tests pass\","));
}

}  // namespace
}  // namespace morvane::delegation::local_worker_test
