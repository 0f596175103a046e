/*
 * Checks the queries that read a process run back: the full state with its node runs, steps and
 * token usage, the smaller progress projection, and the trigger event. Rows are inserted with
 * plain SQL on top of one run made by the fixture, so a test controls counts and times exactly.
 * The loaders differ in how they report a run that is not there.
 */
#include <gtest/gtest.h>

#include "process/run_reads.hpp"
#include "process_run_fixture.hpp"

namespace morvane::process {
namespace {

class RunReadsTest : public testing::ProcessRunTest {
 protected:
  void SetUp() override {
    ProcessRunTest::SetUp();
    publish_default();
    ASSERT_TRUE(create("r"));
  }
};

// Node runs n000..n299 start one after another; n299 has an execution run
// with 300 steps, all started at once (insertion order decides).
TEST_F(RunReadsTest, TheStateHoldsTheNewestNodeRunsAndStepsWithinItsBounds) {
  // The recursive query counts n from 0 to 299. The start time splits n into minutes and seconds,
  // so n299 starts at 00:04:59 and text order equals time order.
  exec("WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 299) "
       "INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at) "
       "SELECT printf('n%03d', n), 'r', 'A', 'A', n + 1, 'completed', printf('2026-01-01T00:%02d:%02dZ', n / 60, n % 60) "
       "FROM i");
  exec("INSERT INTO execution_runs (id, process_node_run_id, status, started_at, summary) VALUES "
       "('x', 'n299', 'completed', 't', 'S')");
  exec("WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 299) "
       "INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, started_at) "
       "SELECT printf('s%03d', n), 'x', 'a', 'tool', 'done', 'same' FROM i");

  auto state = load_process_run_state(db(), "r");
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->node_runs.size(), 250u);
  EXPECT_EQ(state->node_runs.front().id, "n299");
  // Of 300 node runs the newest 250 are kept, newest first, so the list ends at 300 - 250 = 50.
  EXPECT_EQ(state->node_runs.back().id, "n050");
  EXPECT_EQ(state->node_runs.front().usage, model::TokenUsageCounts{});
  ASSERT_TRUE(state->node_runs.front().orchestration_run);
  EXPECT_EQ(state->node_runs.front().orchestration_run->root_message_id, "");
  ASSERT_EQ(state->node_runs.front().orchestration_steps.size(), 250u);
  EXPECT_EQ(state->node_runs.front().orchestration_steps.front().id, "s299");
  // Just n299 was given an execution run, so its neighbour has neither a run nor steps.
  EXPECT_FALSE(state->node_runs[1].orchestration_run);
  EXPECT_TRUE(state->node_runs[1].orchestration_steps.empty());
  EXPECT_EQ(state->run.status, "running");
  EXPECT_EQ(state->run.latest_known_version, "v1");

  auto progress = load_progress_projection(db(), "r");
  ASSERT_TRUE(progress && *progress) << (progress ? "no projection" : progress.error());
  ASSERT_TRUE((*progress)->node_run);
  EXPECT_EQ((*progress)->node_run->id, "n299");
  // The projection carries the latest node run alone and leaves out its execution run, although
  // n299 has one.
  EXPECT_FALSE((*progress)->node_run->orchestration_run);
}

TEST_F(RunReadsTest, UsageIsSummedPerNodeRun) {
  exec("INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at) VALUES "
       "('n', 'r', 'A', 'A', 1, 'running', 't')");
  exec("INSERT INTO execution_runs (id, process_node_run_id, status, started_at) VALUES ('x', 'n', 'running', 't')");
  // The five columns get different digits so that a mix-up between fields would show: output
  // tokens give 1 + 10 = 11, non-cache input 5 + 50 = 55.
  exec("INSERT INTO process_model_usage_events (id, process_run_id, process_node_run_id, execution_run_id, "
       "output_tokens, reasoning_tokens, cache_write_tokens, cache_read_tokens, non_cache_input_tokens, occurred_at) "
       "VALUES ('u1', 'r', 'n', 'x', 1, 2, 3, 4, 5, 't'), ('u2', 'r', 'n', 'x', 10, 20, 30, 40, 50, 't')");
  auto state = load_process_run_state(db(), "r");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->node_runs.at(0).usage, (model::TokenUsageCounts{11, 22, 33, 44, 55}));
}

TEST_F(RunReadsTest, AnUnknownRunIsNotFound) {
  EXPECT_EQ(load_process_run_state(db(), "x").error(), "Process run 'x' was not found");
  EXPECT_EQ(load_process_run_execution(db(), "x").error(), "Process run 'x' was not found");
  // The projection reports an unknown run as an empty result. For the trigger event, r exists but
  // has none, which is empty too, whereas the unknown x is an error.
  EXPECT_EQ(load_progress_projection(db(), "x").value(), std::nullopt);
  EXPECT_EQ(load_run_trigger_event(db(), "r").value(), std::nullopt);
  EXPECT_FALSE(load_run_trigger_event(db(), "x"));
}

}  // namespace
}  // namespace morvane::process
