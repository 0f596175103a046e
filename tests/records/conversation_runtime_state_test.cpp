/*
 * Checks how a conversation's stored runtime state is read, written and exchanged with a run's
 * session state. Stored text is loaded into a ConversationRuntimeState, seeds a RunSessionState
 * when a run begins, and takes the run's results back through a merge. An approval decision then
 * clears part of it. The later tests cover the context budget shown for a conversation and the
 * usage levels behind it. Serialized forms are compared as exact text, so member order and
 * explicit nulls are part of what is fixed here.
 */
#include "records/conversation_runtime_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/endpoint/model_endpoint_options.hpp"
#include "utils/json/codec.hpp"

namespace morvane::records {
namespace {

// Absent values are written as null and empty lists as [], so a reader finds all six keys even in
// an empty state. Reordering the members of the state changes this text and fails the comparisons
// below.
constexpr std::string_view empty_text =
    R"({"latestPlanMarkdown":null,"activeTask":null,"pendingApprovalSummary":null,"contextBudget":null,)"
    R"("hiddenTranscriptMessages":[],"reattachedContextBlocks":[]})";

// Two calls with the same objective give equal tasks, which lets the tests compare a whole
// ActiveTask and not just its objective.
ActiveTask task(std::string objective) {
  ActiveTask t;
  t.request_sources = {"m1"};
  t.objective = std::move(objective);
  return t;
}

TEST(ConversationRuntimeState, EmptyStateTextAndLoads) {
  EXPECT_EQ(empty_runtime_state_json(), empty_text);
  // A missing column is a normal case and gives an empty state, unlike a column that holds blank
  // text, which is refused further down.
  auto null_column = load_stored_runtime_state(std::nullopt);
  ASSERT_TRUE(null_column);
  EXPECT_EQ(serialize_conversation_runtime_state(*null_column), empty_text);

  // Unknown keys are skipped whatever their type, so text holding only such keys reads as an empty
  // state, and they are gone once it is written again.
  for (std::string_view text : {"{}", R"({"planGoal":"x","todoItems":[1]})"}) {
    auto read = load_stored_runtime_state(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(serialize_conversation_runtime_state(*read), empty_text) << text;
  }
  // Blank text, a repeated key, a list in place of the object, cut-off text and nested records
  // lacking required members all fail. Reading them as an empty state would silently drop what the
  // run depends on.
  for (std::string_view text : {"", "  \n", R"({"activeTask":null,"activeTask":null})", "[1]", "{",
                                R"({"reattachedContextBlocks":[{"kind":"k","label":"l"}]})",
                                R"({"contextBudget":{"usedTokens":1}})"}) {
    auto read = load_stored_runtime_state(text);
    ASSERT_FALSE(read) << text;
    // The loader replaces the parser's detail with one fixed message, so the cause and position of
    // the fault do not show here.
    EXPECT_EQ(read.error(),
              "context.recoverable: persisted runtime state is invalid; refusing to discard execution dependencies");
  }
}

TEST(ConversationRuntimeState, FullStateRoundTrips) {
  // The text already has each member in written order with its nulls spelled out, since a round
  // trip can reproduce it exactly only then. The percentUsed of 0.1 fits 10 used tokens in a
  // window of 100.
  const std::string text =
      R"({"latestPlanMarkdown":"# Plan","activeTask":{"requestSources":["m1"],"objective":"o","constraints":[],)"
      R"("completionCondition":null,"completed":[],"pending":[],"nextAction":null},"pendingApprovalSummary":"s",)"
      R"("contextBudget":{"usedTokens":10,"estimatedTokens":10,"countedTokens":null,"windowTokens":100,)"
      R"("compactThresholdTokens":80,"percentUsed":0.1,"status":"normal","lastMeasuredAt":"2026-01-01T00:00:00Z"},)"
      R"("hiddenTranscriptMessages":[{"id":"m0","role":"user","kind":"user","agentName":null,"content":"hi",)"
      R"("createdAt":"2026-01-01T00:00:00Z","attachments":[]}],)"
      R"("reattachedContextBlocks":[{"kind":"snippet","label":"L","content":"c","estimatedTokens":0}]})";
  auto read = parse_conversation_runtime_state(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(serialize_conversation_runtime_state(*read), text);

  // A block may leave out estimatedTokens, which becomes 0, while leaving out content makes the
  // load fail, as the refused texts above show.
  auto block = json::from_json_text<ReattachedContextBlock>(R"({"kind":"k","label":"l","content":"c"})");
  ASSERT_TRUE(block) << block.error();
  EXPECT_EQ(json::to_json_text(*block), R"({"kind":"k","label":"l","content":"c","estimatedTokens":0})");
  // The two optional counts may be missing and come back as null. The integer 0 given for
  // percentUsed is accepted but written as 0.0, so text with an integer there does not round-trip
  // unchanged.
  auto budget = json::from_json_text<model::ContextBudgetRecord>(
      R"({"usedTokens":0,"windowTokens":1,"compactThresholdTokens":0,"percentUsed":0,"status":"x","lastMeasuredAt":"t"})");
  ASSERT_TRUE(budget) << budget.error();
  EXPECT_EQ(json::to_json_text(*budget),
            R"({"usedTokens":0,"estimatedTokens":null,"countedTokens":null,"windowTokens":1,)"
            R"("compactThresholdTokens":0,"percentUsed":0.0,"status":"x","lastMeasuredAt":"t"})");
}

TEST(ConversationRuntimeState, SeedingAndMerging) {
  ConversationRuntimeState runtime;
  runtime.latest_plan_markdown = "# Plan";
  runtime.active_task = task("stored");
  runtime.pending_approval_summary = "waiting";
  runtime.reattached_context_blocks = {{"k", "l", "c", 3}};

  const RunSessionState seeded = run_session_state_from_runtime(runtime);
  EXPECT_EQ(seeded.plan_markdown, "# Plan");
  EXPECT_EQ(seeded.active_task, task("stored"));
  EXPECT_EQ(seeded.pending_approval_summary, "waiting");
  // Resetting the three seeded members must leave a default session state. This catches a seeding
  // function that starts to fill some further member, which the separate checks above would miss.
  RunSessionState only_those = seeded;
  only_those.plan_markdown.reset();
  only_those.active_task.reset();
  only_those.pending_approval_summary.reset();
  EXPECT_EQ(only_those, RunSessionState{});

  // The context budget stays with the conversation: a state holding nothing else seeds a default
  // session state.
  ConversationRuntimeState budget_only;
  budget_only.context_budget = model::ContextBudgetRecord{};
  EXPECT_EQ(run_session_state_from_runtime(budget_only), RunSessionState{});

  // A run without a plan keeps the stored plan; task and summary follow the run.
  RunSessionState run;
  // The merge treats its members differently when the run has no value: the stored plan survives,
  // but the stored task and summary are erased. Merging a fresh session state therefore loses
  // both.
  merge_run_state_into_runtime(runtime, run);
  EXPECT_EQ(runtime.latest_plan_markdown, "# Plan");
  EXPECT_FALSE(runtime.active_task);
  EXPECT_FALSE(runtime.pending_approval_summary);
  run.plan_markdown = "# New";
  run.active_task = task("new");
  run.pending_approval_summary = "again";
  merge_run_state_into_runtime(runtime, run);
  EXPECT_EQ(runtime.latest_plan_markdown, "# New");
  EXPECT_EQ(runtime.active_task, task("new"));
  EXPECT_EQ(runtime.pending_approval_summary, "again");
  // The merge leaves the reattached blocks alone; the one set at the start is still there after
  // two merges.
  EXPECT_EQ(runtime.reattached_context_blocks.size(), 1u);

  // A decision ends the wait, so the summary and the reattached blocks go, while the plan and task
  // stay for the work that continues.
  clear_runtime_state_for_approval_decision(runtime);
  EXPECT_FALSE(runtime.pending_approval_summary);
  EXPECT_TRUE(runtime.reattached_context_blocks.empty());
  EXPECT_EQ(runtime.latest_plan_markdown, "# New");
  EXPECT_EQ(runtime.active_task, task("new"));
}

TEST(ConversationRuntimeState, RunStartSeedsOnlyAnEmptyStoredState) {
  ConversationRuntimeState runtime;
  runtime.latest_plan_markdown = "# Plan";
  settings::ModelEndpointRecord endpoint;
  endpoint.id = "ep";
  endpoint.api_key = "sk-x";
  const RunSessionState stored = new_chat_run_session_state(endpoint);

  // The stored session state has not started, so the plan is filled in from the conversation while
  // the endpoint snapshot it already had is kept.
  const RunSessionState seeded = initial_run_session_state(stored, runtime);
  EXPECT_EQ(seeded.plan_markdown, "# Plan");
  ASSERT_TRUE(seeded.model_endpoint_snapshot);
  EXPECT_EQ(seeded.model_endpoint_snapshot->id, "ep");

  // One loop iteration is enough to count as started. The session state then comes back unchanged,
  // without the conversation's plan, so resuming does not overwrite the run's own progress.
  RunSessionState started = stored;
  started.loop_iteration = 1;
  EXPECT_EQ(initial_run_session_state(started, runtime), started);
}

TEST(ConversationRuntimeState, ContextBudgetShownWithoutAStoredOne) {
  // With no stored budget, one is worked out for zero usage. The compaction threshold is 80
  // percent of the window: 113600 * 0.8 = 90880.
  auto budget = conversation_context_budget(ConversationRuntimeState{});
  ASSERT_TRUE(budget) << budget.error();
  EXPECT_EQ(budget->window_tokens, 113600u);
  EXPECT_EQ(budget->compact_threshold_tokens, 90880u);
  EXPECT_EQ(budget->used_tokens, 0u);
  EXPECT_EQ(budget->estimated_tokens, 0u);
  EXPECT_FALSE(budget->counted_tokens);
  EXPECT_EQ(budget->percent_used, 0.0);
  EXPECT_EQ(budget->status, "normal");

  ConversationRuntimeState stored;
  // A stored budget is returned as it stands. Working the status out again for 7 tokens under the
  // default budget would give "normal", so "danger" shows that the stored status is kept.
  stored.context_budget = model::ContextBudgetRecord{.used_tokens = 7, .status = "danger"};
  auto shown = conversation_context_budget(stored);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->used_tokens, 7u);
  EXPECT_EQ(shown->status, "danger");
}

TEST(ContextBudget, UsageLevelsOfTheDefaultBudget) {
  struct Case {
    model::ModelBudget budget;
    std::uint64_t used;
    std::uint64_t window;
    std::uint64_t threshold;
    std::string status;
  };
  const model::ModelBudget standard;
  // The pairs sit on either side of each boundary, and both boundaries are inclusive: 62480 is 55
  // percent of 113600 and starts "warning", 90880 is 80 percent and starts "danger". The last
  // budget leaves a window of 0, which has no meaningful percentage and gives "unknown" without
  // failing.
  const std::vector<Case> cases = {
      {standard, 62479, 113600, 90880, "normal"}, {standard, 62480, 113600, 90880, "warning"},
      {standard, 90879, 113600, 90880, "warning"}, {standard, 90880, 113600, 90880, "danger"},
      {model::ModelBudget{8000, 8000, 5, 0}, 0, 0, 0, "unknown"},
  };
  for (const auto& c : cases) {
    auto record = model::context_usage_level(c.budget, c.used);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->window_tokens, c.window) << c.used;
    EXPECT_EQ(record->compact_threshold_tokens, c.threshold) << c.used;
    EXPECT_EQ(record->status, c.status) << c.used;
  }
  // Exact comparison of doubles holds here because 90880 / 113600 is exactly 0.8 in decimal, and
  // one correctly rounded division gives the same double as the literal.
  EXPECT_EQ(model::context_usage_level(standard, 90880)->percent_used, 0.8);
}

}  // namespace
}  // namespace morvane::records
