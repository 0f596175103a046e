/*
 * Follows trigger events through their life against a test database: queued, claimed by a worker
 * under a lease, dispatched to a run, and ended. Claiming does more than pick an event, since the
 * same call also skips events and settles lapsed leases. A binding's policy decides what happens
 * while its process is busy: queue waits, skip ends the event, concurrent goes ahead without a
 * slot. Event state strings read as status, reason, end time, run, worker and attempts, with "-"
 * for an unset field.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "process/run_endings.hpp"
#include "trigger_db_fixture.hpp"

namespace morvane::triggers {
namespace {

constexpr std::int64_t kNow = 1'767'225'600;  // 2026-01-01T00:00:00Z
// The same instant as kNow. Change both together, because expected texts such as 00:00:05Z for
// kNow + 5 are worked out from them.
constexpr const char* kNowText = "2026-01-01T00:00:00Z";

// Starts each test with two processes and one trigger but no binding, so a test picks its own
// policies and can keep one process busy while the other is idle.
class DispatchClaimsTest : public testing::TriggerDbTest {
 protected:
  void SetUp() override {
    TriggerDbTest::SetUp();
    add_process("p1");
    add_process("p2");
    add_trigger("t1");
  }

  // Tells two outcomes apart: a failed call is reported as a test failure, while a call that finds
  // nothing to claim returns an empty optional. The lease is fixed at 60 seconds.
  std::optional<ClaimedTriggerEvent> claim(std::int64_t now = kNow, const std::string& worker = "w1") {
    auto claimed = claim_trigger_event(db(), worker, now, 60);
    EXPECT_TRUE(claimed.has_value()) << claimed.error();
    return claimed.value_or(std::nullopt);
  }

  // Not a mere query: it claims the event it names, and even when it returns "none" it may have
  // skipped or requeued others.
  std::string claimed_id(std::int64_t now = kNow) {
    auto claimed = claim(now);
    return claimed ? claimed->id : "none";
  }
};

TEST_F(DispatchClaimsTest, QueueClaimsTheOlderEventWithASlotAndHoldsTheYoungerUntilItIsFinished) {
  bind("b1", "t1", "p1", "queue");
  // The younger event is inserted first, so claiming in insertion order would fail the test.
  queue_event("young", "b1", "2026-01-01T00:00:02Z");
  queue_event("old", "b1", "2026-01-01T00:00:01Z");

  auto first = claim();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "old");
  EXPECT_EQ(first->process_id, "p1");
  EXPECT_EQ(first->binding_id, "b1");
  EXPECT_EQ(first->attempt, 1u);
  EXPECT_EQ(first->claim_expires_at, kNow + 60);
  EXPECT_EQ(slots(), "p1:old");
  EXPECT_EQ(event_state("old"), "claimed|-|-|-|w1|1");

  EXPECT_EQ(claimed_id(), "none");
  EXPECT_EQ(event_state("young"), "queued|-|-|-|-|0");

  // Ending the event is what gives the slot back, which lets the next claim take the younger one.
  // The worker is cleared but the attempt count stays at 1.
  ASSERT_TRUE(finish_trigger_event(db(), "old", "failed", std::string("launch failed"), kNowText));
  EXPECT_EQ(event_state("old"), "failed|launch failed|2026-01-01T00:00:00Z|-|-|1");
  EXPECT_EQ(slots(), "");
  EXPECT_EQ(claimed_id(), "young");
  EXPECT_EQ(slots(), "p1:young");
}

TEST_F(DispatchClaimsTest, SkipEndsTheYoungerEventWhileTheSlotIsTaken) {
  bind("b1", "t1", "p1", "skip");
  queue_event("old", "b1", "2026-01-01T00:00:01Z");
  queue_event("young", "b1", "2026-01-01T00:00:02Z");
  EXPECT_EQ(claimed_id(), "old");
  // The skipped event is stamped with the time passed to this claim, five seconds on, and keeps 0
  // attempts because it was not claimed.
  EXPECT_EQ(claimed_id(kNow + 5), "none");
  EXPECT_EQ(event_state("young"), "skipped|Process already owns an active dispatch slot.|2026-01-01T00:00:05Z|-|-|0");
}

TEST_F(DispatchClaimsTest, BesideAManualRunQueueWaitsSkipEndsAndConcurrentIsClaimedWithoutASlot) {
  // A run waiting at a manual gate counts as active although nothing is executing.
  add_run("manual", "p1", "waiting_manual_gate");
  bind("bq", "t1", "p1", "queue");
  bind("bs", "t1", "p1", "skip");
  bind("bc", "t1", "p1", "concurrent");
  queue_event("q", "bq", "2026-01-01T00:00:01Z");
  queue_event("s", "bs", "2026-01-01T00:00:02Z");
  queue_event("c", "bc", "2026-01-01T00:00:03Z");

  // One call passes over the waiting event, ends the skip event and claims the third. The reason
  // names an active run, not a slot, because the manual run holds no slot.
  EXPECT_EQ(claimed_id(), "c");
  EXPECT_EQ(event_state("q"), "queued|-|-|-|-|0");
  EXPECT_EQ(event_state("s"), "skipped|Process already has an active run.|2026-01-01T00:00:00Z|-|-|0");
  EXPECT_EQ(event_state("c"), "claimed|-|-|-|w1|1");
  EXPECT_EQ(slots(), "");
}

TEST_F(DispatchClaimsTest, EventsWithoutAnEnabledBindingAreSkippedAndALostBindingFallsBackToTheTriggers) {
  bind("off", "t1", "p1", "queue", false);
  queue_event("e-off", "off", "2026-01-01T00:00:01Z");
  bind("gone", "t1", "p2", "queue");
  queue_event("e-gone", "gone", "2026-01-01T00:00:02Z");
  ASSERT_TRUE(delete_trigger_binding(db(), "gone"));
  // A single call ends both events: the first has a disabled binding, and the second has lost its
  // binding with no other one for p2 to fall back on.
  EXPECT_EQ(claimed_id(), "none");
  EXPECT_EQ(event_state("e-off"), "skipped|Trigger binding no longer exists or is disabled.|2026-01-01T00:00:00Z|-|-|0");
  EXPECT_EQ(event_state("e-gone"), "skipped|Trigger binding no longer exists or is disabled.|2026-01-01T00:00:00Z|-|-|0");

  // Another enabled binding of the same trigger and process lends its policy.
  bind("b2", "t1", "p2", "concurrent");
  exec("INSERT INTO trigger_events (id, trigger_id, process_id, status, source_kind, created_at) VALUES "
       "('orphan', 't1', 'p2', 'queued', 'interval', '2026-01-01T00:00:03Z')");
  auto claimed = claim();
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, "orphan");
  // The event is claimed with no binding of its own, and the empty slot list that follows shows
  // that the concurrent policy was borrowed.
  EXPECT_EQ(claimed->binding_id, std::nullopt);
  EXPECT_EQ(slots(), "");
}

TEST_F(DispatchClaimsTest, ALeaseEndingAtNowHasLapsed) {
  bind("b1", "t1", "p1", "queue");
  bind("b2", "t1", "p2", "queue");
  queue_event("ran", "b1", "2026-01-01T00:00:01Z");
  queue_event("lost", "b2", "2026-01-01T00:00:02Z");
  // Claimed 60 seconds early with a 60-second lease, so both leases end exactly at kNow.
  EXPECT_EQ(claimed_id(kNow - 60), "ran");
  EXPECT_EQ(claimed_id(kNow - 60), "lost");
  add_run("r1", "p1", "running", "ran");
  // p2 is busy by hand, so the requeued event stays queued for this call.
  add_run("manual", "p2", "running");

  // One second before the lease ends nothing lapses.
  EXPECT_EQ(claimed_id(kNow - 1), "none");
  EXPECT_EQ(event_state("ran"), "claimed|-|-|-|w1|1");

  // Lapsed leases are settled by whether a run exists. "ran" has r1 and becomes dispatched, since
  // queueing it again could start its work twice; "lost" has none and returns to the queue with
  // its attempt still counted.
  EXPECT_EQ(claimed_id(kNow), "none");
  EXPECT_EQ(event_state("ran"), "dispatched|-|-|r1|-|1");
  EXPECT_EQ(text("SELECT dispatched_at FROM trigger_events WHERE id = 'ran'"), "2026-01-01T00:00:01Z");
  EXPECT_EQ(event_state("lost"), "queued|-|-|-|-|1");
  // The run's event keeps its slot; the lost one gave its slot back.
  EXPECT_EQ(slots(), "p1:ran");

  // Ending the manual run frees p2, so the requeued event can be claimed again, now as attempt 2.
  exec("UPDATE process_runs SET status = 'completed' WHERE id = 'manual'");
  auto again = claim(kNow + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "lost");
  EXPECT_EQ(again->attempt, 2u);
}

TEST_F(DispatchClaimsTest, TheRunEndFreesTheSlotAndTheNextClaimTakesTheYoungerEvent) {
  bind("b1", "t1", "p1", "queue");
  queue_event("old", "b1", "2026-01-01T00:00:01Z");
  queue_event("young", "b1", "2026-01-01T00:00:02Z");
  ASSERT_EQ(claimed_id(), "old");
  ASSERT_TRUE(process::create_process_run(db(), process::NewProcessRun{.id = "r1",
                                                                      .workspace_thread_id = "c",
                                                                      .process_id = "p1",
                                                                      .version = "v1",
                                                                      .next_node_id = std::nullopt,
                                                                      .checkpoint_json = "{}",
                                                                      .created_at = kNowText,
                                                                      .trigger_event_id = "old"}));
  // Marking the event dispatched does not release the slot, so the younger event has to wait for
  // the run itself to end.
  ASSERT_TRUE(mark_trigger_event_dispatched(db(), "old", "w1", "r1", kNowText));
  EXPECT_EQ(event_state("old"), "dispatched|-|-|r1|w1|1");
  EXPECT_EQ(claimed_id(), "none");

  // The run's end goes through finish_run_trigger_event in its own transaction.
  ASSERT_TRUE(process::complete_process_run(db(), "r1", "done", "2026-01-01T00:01:00Z"));
  EXPECT_EQ(event_state("old"), "succeeded|-|2026-01-01T00:01:00Z|r1|-|1");
  EXPECT_EQ(slots(), "");
  EXPECT_EQ(claimed_id(), "young");

  // A dispatcher's late mark after the run ended its event is no failure.
  EXPECT_TRUE(mark_trigger_event_dispatched(db(), "old", "w1", "r1", kNowText));
  // "young" was claimed by w1 just above, so a mark from another worker is refused.
  EXPECT_EQ(mark_trigger_event_dispatched(db(), "young", "w2", "r2", kNowText).error(),
            "Trigger event 'young' is not claimed by worker 'w2'.");
}

// A long queue of one busy process must not hide the event of an idle one.
TEST_F(DispatchClaimsTest, EventsBeyondTheFirstPageOfCandidatesAreClaimed) {
  bind("busy", "t1", "p1", "queue");
  bind("idle", "t1", "p2", "queue");
  add_run("manual", "p1", "running");
  // Creates 300 events timed from 00:00:01 to 00:05:00 on the previous day, all older than
  // "waiting" and all held back by the busy process. A claim that looked at only a limited batch
  // of the oldest events would find nothing.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO trigger_events (id, trigger_id, binding_id, process_id, status, source_kind, created_at) "
       "SELECT printf('busy-%03d', i), 't1', 'busy', 'p1', 'queued', 'interval', "
       "printf('2025-12-31T00:%02d:%02dZ', i / 60, i % 60) FROM n");
  queue_event("waiting", "idle", "2026-01-01T00:00:00Z");
  EXPECT_EQ(claimed_id(), "waiting");
  EXPECT_EQ(text("SELECT COUNT(*) FROM trigger_events WHERE status = 'queued'"), "300");
}

TEST_F(DispatchClaimsTest, ArgumentsAndStatesAreCheckedWithTheirTexts) {
  EXPECT_EQ(claim_trigger_event(db(), " \t", kNow, 60).error(), "Trigger worker id cannot be empty.");
  EXPECT_EQ(claim_trigger_event(db(), "w1", kNow, 0).error(), "Trigger lease duration must be positive.");
  EXPECT_EQ(claim_trigger_event(db(), "w1", kNow, -5).error(), "Trigger lease duration must be positive.");
  // Status names are case-sensitive, and the status is checked before the event is looked up: no
  // event "x" exists, yet the error is about the status.
  EXPECT_EQ(finish_trigger_event(db(), "x", "Succeeded", std::nullopt, kNowText).error(),
            "Trigger terminal status 'Succeeded' is invalid.");

  bind("b1", "t1", "p1", "concurrent");
  queue_event("e1", "b1", "2026-01-01T00:00:01Z");
  EXPECT_EQ(finish_trigger_event(db(), "e1", "succeeded", std::nullopt, kNowText).error(),
            "Trigger event 'e1' is not in a finishable state.");
  // Adding the largest lease to kNow would overflow, so the expiry is expected to stop at the
  // largest value instead of wrapping into the past.
  auto claimed = claim_trigger_event(db(), "w1", kNow, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(claimed.has_value() && *claimed) << (claimed ? "none" : claimed.error());
  EXPECT_EQ((*claimed)->claim_expires_at, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(finish_trigger_event(db(), "e1", "skipped", std::nullopt, kNowText));
  // An ended event stays as it is; a second finish is refused even with a valid status.
  EXPECT_EQ(finish_trigger_event(db(), "e1", "succeeded", std::nullopt, kNowText).error(),
            "Trigger event 'e1' is not in a finishable state.");
}

}  // namespace
}  // namespace morvane::triggers
