/*
 * Checks how a process run is ended by cancelling, completing or failing, and what that does to
 * the rows tied to it. The fixture sets up one run bound to a claimed trigger event, with a
 * dispatch slot held for the same event. Each test ends that run and reads the tables back as
 * joined text. Once a run has ended, a later ending must not change it or its event.
 */
#include <gtest/gtest.h>

#include "process/node_executions.hpp"
#include "process/run_endings.hpp"
#include "process_run_fixture.hpp"

namespace morvane::process {
namespace {

class RunEndingsTest : public testing::ProcessRunTest {
 protected:
  void SetUp() override {
    ProcessRunTest::SetUp();
    publish_default();
    exec("INSERT INTO trigger_events (id, process_id, status, source_kind, claim_owner, claim_expires_at, created_at) "
         "VALUES ('ev', 'p', 'claimed', 'test', 'me', 99, 'x')");
    exec("INSERT INTO process_dispatch_slots (process_id, trigger_event_id, claimed_at, lease_expires_at) VALUES "
         "('p', 'ev', 1, 2)");
    // The run is created last, on the event inserted above, so that an ending has both an event
    // and a slot to settle.
    ASSERT_TRUE(create("r", "ev"));
  }

  // A node run in `status` whose execution run is in `execution_status`.
  void node_run(const std::string& id, const std::string& status, const std::string& execution_status) {
    // The id doubles as the node id, and the execution run gets the same id with an x in front, so
    // open pairs with xopen.
    exec("INSERT INTO process_node_runs (id, run_id, node_id, node_label, attempt, status, started_at) VALUES ('" + id +
         "', 'r', '" + id + "', 'L', 1, '" + status + "', 't')");
    exec("INSERT INTO execution_runs (id, process_node_run_id, status, started_at, summary) VALUES ('x" + id + "', '" +
         id + "', '" + execution_status + "', 't', 'S')");
  }

  // A NULL part would make the whole joined text NULL, so the nullable columns go through
  // COALESCE. The fixture holds a single event, so no WHERE is needed.
  std::string event_row() {
    return text("SELECT status || '|' || COALESCE(error, 'NULL') || '|' || COALESCE(process_run_id, 'NULL') || '|' || "
                "COALESCE(claim_owner, 'NULL') FROM trigger_events")
        .value_or("");
  }
};

TEST_F(RunEndingsTest, CancellingAnInterruptedRunEndsItsOpenWorkAndItsTriggerEvent) {
  // Interrupted does not count as ended, so cancelling is still allowed.
  exec("UPDATE process_runs SET status = 'interrupted'");
  node_run("open", "running", "running");
  node_run("parked", "waiting_capability_approval", "waiting");
  node_run("done", "completed", "completed");
  ASSERT_TRUE(cancel_process_run(db(), "r", "2026-01-01T00:09:00Z"));

  EXPECT_EQ(text("SELECT status || '|' || summary || '|' || finished_at FROM process_runs"),
            "cancelled|Cancelled by user|2026-01-01T00:09:00Z");
  // done keeps its NULL finished_at, which was never set. Cancelling touches the unfinished node
  // runs alone, and one parked for an approval counts as unfinished.
  EXPECT_EQ(column("SELECT id || ':' || status || ':' || COALESCE(finished_at, 'NULL') FROM process_node_runs ORDER "
                   "BY id"),
            (std::vector<std::string>{"done:completed:NULL", "open:cancelled:2026-01-01T00:09:00Z",
                                      "parked:cancelled:2026-01-01T00:09:00Z"}));
  EXPECT_EQ(column("SELECT id || ':' || status || ':' || summary FROM execution_runs ORDER BY id"),
            (std::vector<std::string>{"xdone:completed:S", "xopen:cancelled:Cancelled by user",
                                      "xparked:cancelled:Cancelled by user"}));
  EXPECT_EQ(event_row(), "cancelled|Cancelled by user|r|NULL");
  EXPECT_EQ(text("SELECT COUNT(*) FROM process_dispatch_slots"), "0");

  // Ended runs stay as they are.
  EXPECT_EQ(cancel_process_run(db(), "r", "t2").error(), "This process run cannot be cancelled");
  // Failing an ended run is not an error, unlike cancelling it: the call succeeds and returns the
  // run as it stands, so the summary boom and the time t3 are dropped.
  auto failed = fail_process_run(db(), "r", "boom", "t3", "boom in full");
  ASSERT_TRUE(failed) << failed.error();
  ASSERT_TRUE(*failed);
  EXPECT_EQ((*failed)->run.status, "cancelled");
  EXPECT_EQ(text("SELECT status || '|' || summary || '|' || finished_at FROM process_runs"),
            "cancelled|Cancelled by user|2026-01-01T00:09:00Z");
  EXPECT_EQ(event_row(), "cancelled|Cancelled by user|r|NULL");
}

TEST_F(RunEndingsTest, ACompletedRunCannotBeCancelled) {
  ASSERT_TRUE(complete_process_run(db(), "r", "Process completed", "2026-01-01T00:09:00Z"));
  // Completion clears the next node, whereas a failed run keeps it.
  EXPECT_EQ(text("SELECT status || '|' || COALESCE(next_node_id, 'NULL') || '|' || (updated_at = finished_at) FROM "
                 "process_runs"),
            "completed|NULL|1");
  EXPECT_EQ(event_row(), "succeeded|NULL|r|NULL");
  EXPECT_EQ(cancel_process_run(db(), "r", "t").error(), "This process run cannot be cancelled");
  EXPECT_EQ(cancel_process_run(db(), "nope", "t").error(), "Process run 'nope' was not found");
  EXPECT_EQ(text("SELECT status FROM process_runs"), "completed");
}

TEST_F(RunEndingsTest, AFailureKeepsTheNextNodeAndHandsTheFullErrorToTheEvent) {
  auto failed = fail_process_run(db(), "r", "short", "2026-01-01T00:09:00Z", "the whole failure text");
  // Two layers are checked: the call may fail, or it may succeed without a run to read back.
  ASSERT_TRUE(failed && *failed) << (failed ? "no run read back" : failed.error());
  EXPECT_EQ((*failed)->run.status, "failed");
  EXPECT_EQ(text("SELECT status || '|' || summary || '|' || next_node_id FROM process_runs"), "failed|short|A");
  EXPECT_EQ(event_row(), "failed|the whole failure text|r|NULL");
}

}  // namespace
}  // namespace morvane::process
