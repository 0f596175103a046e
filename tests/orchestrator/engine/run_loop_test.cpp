/*
 * Drives the orchestrator loop with a scripted model and checks how a run ends: at the iteration
 * budget, at a stop or deadline, after too many corrective turns, or with a final answer. A test
 * sets up the model's actions, runs one iteration or the whole loop, then reads the outcome
 * together with the session state that the run carries from turn to turn. Two tables call the loop
 * guard and the feedback handler directly, on runs of their own, to pin the order of the checks
 * and the errors that get no second try.
 */
#include "orchestrator/engine/run_loop.hpp"

#include <gtest/gtest.h>

#include "orchestrator/engine/loop_guard.hpp"
#include "orchestrator/engine/orchestrator_feedback.hpp"
#include "orchestrator/engine/engine_fixture.hpp"

namespace morvane::orchestrator {
namespace {

using testing::call_of;
using testing::internal_tool;

class RunLoopTest : public testing::EngineTest {};

TEST_F(RunLoopTest, ReadingWithNewEvidenceEveryTurnEndsOnTheTwentyFirstIteration) {
  offer(internal_tool("internal.files.read_file"));
  // Captured by reference, so it counts across turns: turn 20 asks for /tmp/f20, the path the
  // final error must quote.
  int n = 0;
  model.always([&](OrchestratorRun&) {
    return records::ToolCallsAction{{call_of("internal.files.read_file", {{"path", "/tmp/f" + std::to_string(++n)}})}};
  });
  auto outcome = run_orchestrator_loop(run);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "The agent exceeded the maximum number of loop iterations. Last feedback: Did internal.files.read_file "
            "{\"path\":\"/tmp/f20\"}");
  // The guard counts before it checks. Twenty turns pass; the next raises the count to 21 and is
  // refused before the model is asked, hence 21 iterations but 20 model turns.
  EXPECT_EQ(run.session_state.loop_iteration, 21u);
  EXPECT_EQ(executed.size(), 20u);
  EXPECT_EQ(model.turns, 20);
}

TEST_F(RunLoopTest, AStopBeforeATurnEndsTheRunWithoutAskingTheModel) {
  run.cancellation.cancel();
  auto step = run_orchestrator_iteration(run);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), "Run stopped before the next orchestrator turn.");
  EXPECT_TRUE(model.instructions.empty());
}

// A row starts with `done` iterations behind it: 19 becomes 20 and passes, 20 becomes 21 and
// fails. The last two rows meet two conditions at once, so the error shows which check comes
// first.
TEST_F(RunLoopTest, GuardChecksDeadlineThenStopThenBudget) {
  struct Case {
    const char* name;
    bool past_deadline;
    bool stopped;
    std::uint64_t done;
    std::optional<std::string> note;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"fresh", false, false, 0, std::nullopt, std::nullopt},
      {"last allowed", false, false, 19, std::nullopt, std::nullopt},
      {"over budget without note", false, false, 20, std::nullopt,
       "The agent exceeded the maximum number of loop iterations."},
      {"over budget with note", false, false, 20, "Executed 0 tool calls.",
       "The agent exceeded the maximum number of loop iterations. Last feedback: Executed 0 tool calls."},
      {"stopped and over budget", false, true, 20, std::nullopt, "Run stopped before the next orchestrator turn."},
      {"deadline before stop", true, true, 0, std::nullopt, "budget.exceeded: delegation timeout exceeded"},
  };
  for (const auto& c : cases) {
    OrchestratorRun r;
    r.session_state.loop_iteration = c.done;
    r.session_state.last_transition_note = c.note;
    if (c.stopped) r.cancellation.cancel();
    if (c.past_deadline) r.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto checked = check_loop_guard(r);
    // The count goes up even when the guard refuses, whatever the reason.
    EXPECT_EQ(r.session_state.loop_iteration, c.done + 1) << c.name;
    if (c.error) {
      ASSERT_FALSE(checked.has_value()) << c.name;
      EXPECT_EQ(checked.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name;
    }
  }
}

// Nine calls break the limit of eight and the action is refused as a whole, not cut down to eight.
// Two refusals go back to the model as feedback; the third ends the run.
TEST_F(RunLoopTest, NineCallsThreeTimesExhaustTheCorrectiveTurns) {
  offer(internal_tool("internal.files.read_file"));
  model.always([](OrchestratorRun&) {
    records::ToolCallsAction action;
    for (int i = 0; i < 9; ++i) action.calls.push_back(call_of("internal.files.read_file", {{"i", i}}));
    return action;
  });
  auto first = run_orchestrator_iteration(run);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(std::get<records::ContinueStep>(*first).note, "Model feedback recorded for normalize_action.");
  ASSERT_TRUE(run_orchestrator_iteration(run).has_value());
  auto third = run_orchestrator_iteration(run);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), "Tool call actions may include at most 8 call(s) in this run.");
  EXPECT_EQ(run.session_state.corrective_turns, 3u);
  // The returned error stays bare, while the note in the session state names the step that gave
  // up.
  EXPECT_TRUE(run.session_state.last_transition_note->starts_with(
      "Stopped after exceeding the corrective-turn budget at normalize_action:"))
      << *run.session_state.last_transition_note;
  EXPECT_TRUE(executed.empty());
}

// A code such as storage.busy counts even in the middle of the text, and the error then comes back
// unchanged without using a corrective turn. The first and last rows share one text and differ in
// the stop alone.
TEST_F(RunLoopTest, FatalErrorsAndErrorsAfterAStopSkipCorrection) {
  struct Case {
    std::string error;
    bool stopped;
    bool corrected;
  };
  const Case cases[] = {
      {"Invalid arguments for tool", false, true},
      {"write failed: storage.busy while saving", false, false},
      {"budget.exceeded: tool-call limit exceeded (used=8, requested=3, limit=10)", false, false},
      {"x context.recoverable: gone", false, false},
      {"operation.cancelled: tool execution cancelled", false, false},
      {"Invalid arguments for tool", true, false},
  };
  for (const auto& c : cases) {
    OrchestratorRun r;
    if (c.stopped) r.cancellation.cancel();
    auto result = handle_orchestrator_feedback(r, "apply_action", c.error);
    EXPECT_EQ(result.has_value(), c.corrected) << c.error;
    EXPECT_EQ(r.session_state.corrective_turns, c.corrected ? 1u : 0u) << c.error;
    // A corrected result holds a value, and error() may be read only when there is none.
    if (!c.corrected) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Both halves share one run, so the second iteration starts from the state the first one left. The
// answer keeps its outer spaces.
TEST_F(RunLoopTest, FinalActionsEndTheTurnAndClearTheTask) {
  run.session_state.active_task = records::ActiveTask{{"m1"}, "do it", {}, std::nullopt, {}, {}, std::nullopt};
  model.then(records::DirectRespondAction{"  done  "});
  auto step = run_orchestrator_iteration(run);
  ASSERT_TRUE(step.has_value()) << step.error();
  const auto& completed = std::get<records::CompletedStep>(*step);
  EXPECT_EQ(completed.final_answer, "  done  ");
  EXPECT_FALSE(completed.state.active_task.has_value());
  EXPECT_EQ(completed.state.run_mode, RunMode::Chat);

  // A process node returns its value as indented JSON.
  run.mode = RunMode::ProcessNode;
  run.output_schema = nlohmann::json{{"type", "object"}};
  model.then(records::FinalOutputAction{nlohmann::json{{"a", 1}}});
  auto node = run_orchestrator_iteration(run);
  ASSERT_TRUE(node.has_value()) << node.error();
  const auto& output = std::get<records::CompletedStep>(*node);
  EXPECT_EQ(output.final_answer, "{\n  \"a\": 1\n}");
  EXPECT_EQ(output.final_output, (nlohmann::json{{"a", 1}}));
}

}  // namespace
}  // namespace morvane::orchestrator
