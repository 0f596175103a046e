/*
 * Ends runs in three ways, by failure, by a user's stop and by recovery of interrupted runs, and
 * checks the rows each one changes. The fixture seeds the database before each test with a running
 * run-a in c-run and a waiting run-w in c-wait that has a pending approval. Failing a run accepts
 * both states, while stop and recovery act on running runs and leave waiting ones alone. Ending a
 * run also closes its running steps, and recovery closes open agent calls too.
 */
#include <gtest/gtest.h>

#include <string>

#include "chat/run_endings.hpp"
#include "chat/run_endings_service.hpp"
#include "chat_db_fixture.hpp"
#include "support/interrupted_runs_sql.hpp"

namespace morvane::chat {
namespace {

class RunEndingsTest : public testing::ChatDbTest {
 protected:
  // The base SetUp must come first, since the seed SQL runs on the database it prepares.
  void SetUp() override {
    ChatDbTest::SetUp();
    exec(morvane::testing::kInterruptedRunsSql);
  }

  // finished_at may be NULL, which would make the whole joined text NULL; COALESCE shows an open
  // run as '-' instead. step_row does the same for steps.
  std::string run_row(const std::string& id) {
    return text("SELECT status || '|' || COALESCE(finished_at, '-') || '|' || summary FROM execution_runs WHERE id = '" +
                id + "'");
  }
  std::string step_row(const std::string& id) {
    return text("SELECT status || '|' || COALESCE(finished_at, '-') || '|' || detail FROM execution_steps WHERE id = '" +
                id + "'");
  }
};

TEST_F(RunEndingsTest, FailRunEndsRunningAndWaitingRunsOnly) {
  // A line break and more than 2000 characters, so the summary has to be put on one line and cut,
  // while the run_failure step keeps the text whole.
  const std::string error = "first line\n" + std::string(2000, 'x');
  const std::string full = "service.unavailable: " + error;
  // The extra spaces and line breaks around both texts are trimmed: the step's detail below equals
  // full without the final line break.
  auto waiting = fail_run(db(), "c-wait", "run-w", "  " + error + "\n", "2026-02-02T00:00:00Z", full + "\n");
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_TRUE(*waiting);
  const std::string summary = text("SELECT summary FROM execution_runs WHERE id = 'run-w'");
  // The limit includes the three dots that mark the cut.
  EXPECT_LE(summary.size(), kFailureSummaryLimit);
  EXPECT_EQ(summary.find('\n'), std::string::npos);
  EXPECT_TRUE(summary.ends_with("...")) << summary;
  // The whole text stays with the run, as a step its details read.
  EXPECT_EQ(text("SELECT status || '|' || title || '|' || finished_at || '|' || detail FROM execution_steps "
                 "WHERE run_id = 'run-w' AND step_type = 'run_failure'"),
            "failed|Run failed|2026-02-02T00:00:00Z|" + full);
  // The run no longer waits for an answer, so its approval goes with it, and its other open step
  // is closed with a fixed detail at the same time as the run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 0);
  EXPECT_EQ(step_row("s-other"), std::string("failed|2026-02-02T00:00:00Z|") + kRunFailedStepDetail);
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE id = 'c-wait'"), "2026-02-02T00:00:00Z");

  // Already ended or unknown: false, nothing written.
  for (const char* id : {"run-w", "no-such-run"}) {
    auto again = fail_run(db(), "c-wait", id, "late", "2026-03-03T00:00:00Z", "late in full");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_steps WHERE step_type = 'run_failure'"), 1);
  EXPECT_EQ(text("SELECT updated_at FROM conversations WHERE id = 'c-wait'"), "2026-02-02T00:00:00Z");
}

TEST_F(RunEndingsTest, AFailedFailureWriteLeavesTheRunAndSaysWhy) {
  // The trigger aborts each update of a run row, which makes the write fail inside the database.
  // The caller must get SQLite's own message, and the run must stay running with no finish time.
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON execution_runs BEGIN SELECT RAISE(ABORT, 'runs are frozen'); END;");
  auto failed = fail_run(db(), "c-run", "run-a", "model error", "2026-02-02T00:00:00Z");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("runs are frozen"), std::string::npos) << failed.error();
  EXPECT_EQ(run_row("run-a"), "running|-|");
}

TEST_F(RunEndingsTest, ClosedStepsKeepTheirFinishAndAppendTheReason) {
  // Three details at the edges: only spaces, a single line break, and an empty one on a step that
  // already has a finish time although its status is running.
  exec("INSERT INTO execution_steps (id, run_id, agent_name, step_type, status, detail, started_at, finished_at) "
       "VALUES ('s-blank', 'run-a', 'a', 't', 'running', '   ', 's', NULL), "
       "('s-feed', 'run-a', 'a', 't', 'running', char(10), 's', NULL), "
       "('s-done', 'run-a', 'a', 't', 'running', '', 's', '2026-01-05T00:00:00Z')");
  auto stopped = stop_active_run(db(), "c-run");
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  EXPECT_EQ(*stopped, "run-a");
  // The stop takes its own time, so the test reads it from the run and expects the same value on
  // the steps closed with it.
  const std::string finished = text("SELECT finished_at FROM execution_runs WHERE id = 'run-a'");
  EXPECT_EQ(run_row("run-a"), "failed|" + finished + "|Stopped by user");
  struct Case {
    const char* step;
    std::string expected;
  };
  const std::string reason = kStoppedStepDetail;
  // Spaces alone count as no detail, so the reason stands by itself. A line break counts as text:
  // it is kept, and the blank line before the reason makes three breaks in a row. s-done keeps its
  // earlier finish, and s-wait is untouched because it is waiting, not running.
  const Case cases[] = {
      {"s-run", "failed|" + finished + "|Opened the file\n\n" + reason},
      {"s-blank", "failed|" + finished + "|" + reason},
      {"s-feed", "failed|" + finished + "|\n\n\n" + reason},
      {"s-done", "failed|2026-01-05T00:00:00Z|" + reason},
      {"s-wait", "waiting|-|"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_row(c.step), c.expected) << c.step;
}

TEST_F(RunEndingsTest, StopRefusesWithoutARunningLatestRun) {
  create("c-empty");
  auto none = stop_active_run(db(), "c-empty");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kNoActiveRun);

  // The latest run decides, even when an older one still runs.
  add_run("c-run", "run-later", "completed", "2026-01-01T00:00:09Z");
  auto not_running = stop_active_run(db(), "c-run");
  ASSERT_FALSE(not_running.has_value());
  EXPECT_EQ(not_running.error(), kNoActiveRun);
  EXPECT_EQ(run_row("run-a"), "running|-|");

  // With the later run gone, run-a is the latest again and can be stopped. The second stop then
  // finds it failed and refuses.
  exec("DELETE FROM execution_runs WHERE id = 'run-later'");
  ASSERT_TRUE(stop_active_run(db(), "c-run").has_value());
  auto second = stop_active_run(db(), "c-run");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), kNoActiveRun);
}

TEST_F(RunEndingsTest, RecoveryClosesRunningRunsWithOneTimestamp) {
  // A second running run in the same conversation shows that recovery is not limited to the latest
  // run, unlike a stop.
  add_run("c-run", "run-b", "running", "2026-01-01T00:00:05Z");
  auto closed = recover_interrupted_runs(db());
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_EQ(*closed, 3u);
  // One distinct value over the three closed runs means that the time is taken once for the whole
  // pass, not once per run.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT finished_at) FROM execution_runs WHERE status = 'failed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_runs WHERE status = 'failed' AND summary = '" +
                  std::string(kInterruptedSummary) + "'"),
            3);
  EXPECT_EQ(run_row("run-w"), "waiting|-|");
  EXPECT_EQ(count("SELECT COUNT(*) FROM execution_pending_approvals"), 1);

  // The first pass left no running run, so a repeat closes nothing and reports 0 rather than an
  // error.
  auto none = recover_interrupted_runs(db());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST_F(RunEndingsTest, RecoveryClosesTheCallsAnInterruptedRunLeftOpen) {
  exec("INSERT INTO agent_sessions (id, conversation_id) VALUES ('c-run', 'c-run'), ('c-wait', 'c-wait')");
  // started tells whether a tool call had begun: 'asked' had not, 'running' had. 'held' belongs to
  // the conversation whose run is waiting.
  exec("INSERT INTO agent_calls (session_id, call_id, parent_id, name, started) VALUES "
       "('c-run', 'asked', 'asked', 'invoke_tool', 0), ('c-run', 'running', 'running', 'invoke_tool', 1), "
       "('c-wait', 'held', 'held', 'invoke_tool', 0)");
  ASSERT_TRUE(recover_interrupted_runs(db()).has_value());

  struct Case {
    const char* session;
    const char* call;
    bool closed;
  };
  // A started call is closed as interrupted (never run again); a waiting
  // run was not interrupted and keeps its call for the user's answer.
  const std::vector<Case> cases = {{"c-run", "asked", true}, {"c-run", "running", true}, {"c-wait", "held", false}};
  // A call counts as closed once result_seq is set, so each query gives 1 or 0.
  for (const auto& c : cases) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM agent_calls WHERE result_seq IS NOT NULL AND session_id = '") +
                    c.session + "' AND call_id = '" + c.call + "'"),
              c.closed ? 1 : 0)
        << c.call;
  }
  // The call that had not begun can be reported as not executed; json_extract shows a JSON false
  // as 0. The event is found by its source id, 'raw:' followed by the call id.
  EXPECT_EQ(text("SELECT json_extract(payload, '$.output.executed') || '|' || json_extract(payload, '$.output.status') "
                 "FROM agent_events WHERE session_id = 'c-run' AND source_id = 'raw:asked'"),
            "0|" + std::string(kInterruptedSummary));
  // For the call that had begun, the result says the outcome is unknown, since the tool may have
  // done its work before the interruption.
  EXPECT_EQ(text("SELECT json_extract(payload, '$.output.error') || '|' || json_extract(payload, '$.output.status') "
                 "FROM agent_events WHERE session_id = 'c-run' AND source_id = 'raw:running'"),
            "The tool call was interrupted before its result was recorded; its outcome is unknown and it was not "
            "repeated.|interrupted");
}

}  // namespace
}  // namespace morvane::chat
