/*
 * Follows a claimed task through its later life: finishing, waiting, retrying, recovery, late
 * outcomes and messages to a remote worker. The fixture hands each test a running task, and the
 * tests move it with transition_task, whose last argument names the statuses the change may start
 * from. After each step the returned task, the stored row, the event payload and the notices are
 * compared. Refused changes must leave all of these as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delegation_storage_fixture.hpp"

namespace morvane::delegation::task_transitions_test {
namespace {

using nlohmann::json;
using testing::DelegationStorageTest;

class TaskTransitionsTest : public DelegationStorageTest {
 protected:
  // Each test starts with one running task that has used its first attempt, and with the setup
  // notices already taken out.
  void SetUp() override {
    DelegationStorageTest::SetUp();
    plan = create_plan();
    task = dispatch(plan, {new_task("work")}).at(0);
    auto claimed = repository().claim_ready_tasks(plan.id, 1);
    ASSERT_TRUE(claimed && claimed->size() == 1u);
    // Replaces the copy from dispatch, which still says ready and has no start time; later checks
    // compare against this task's status and started_at.
    task = claimed->at(0);
    (void)published();
  }

  ResourceReservation reserve(const std::string& task_id, const std::string& key, const std::string& mode = "write") {
    auto reservation = repository().reserve_resource({plan.id, task_id, key, mode, std::nullopt});
    EXPECT_TRUE(reservation.has_value()) << reservation.error();
    // On failure this returns an empty reservation, so the failure is reported above without
    // reading an absent value.
    return reservation.value_or(ResourceReservation{});
  }

  DelegationPlan plan;
  DelegationTask task;
};

TEST_F(TaskTransitionsTest, AFinishingStatusReleasesTheTasksReservationsAndFreesTheirKeys) {
  const ResourceReservation held = reserve(task.id, "k");
  EXPECT_EQ(held.status, "active");
  EXPECT_FALSE(held.released_at);
  (void)published();

  auto failed = repository().transition_task(task.id, "failed", std::nullopt, "boom", active_task_statuses());
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(failed->error_message, "boom");
  ASSERT_TRUE(failed->finished_at);
  // Finishing must not touch the start time, so it still equals the one set by the claim.
  EXPECT_EQ(failed->started_at, task.started_at);
  // The release carries the same stamp as the task's finish, which ties the two changes to one
  // moment.
  EXPECT_EQ(text("SELECT status || ' ' || released_at FROM delegation_resource_reservations WHERE id='" + held.id +
                 "'"),
            "released " + *failed->finished_at);
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='task.failed'"),
            R"({"error":"boom","status":"failed"})");
  // Releasing the reservation adds no notice of its own to the one for the failed task.
  EXPECT_EQ(published(), std::vector<std::string>{plan.id});

  // The key is free again, for any task.
  auto other = dispatch(plan, {new_task("other")}).at(0);
  // A different task gets the key even in exclusive mode, so the released row no longer counts as
  // a hold although it stays in the table.
  EXPECT_EQ(reserve(other.id, "k", "exclusive").status, "active");
}

TEST_F(TaskTransitionsTest, AWaitingStatusKeepsReservationsAndClearsResultAndFinish) {
  reserve(task.id, "k");
  auto waiting = repository().transition_task(task.id, "waiting_for_input", std::nullopt, std::nullopt,
                                              active_task_statuses());
  ASSERT_TRUE(waiting) << waiting.error();
  // One check for three optionals: waiting is not an end, so none of result, error and finish time
  // may be set.
  EXPECT_FALSE(waiting->result || waiting->error_message || waiting->finished_at);
  // An absent error is written as an explicit null, so the key is there for readers of the event
  // in either case.
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='task.waiting_for_input'"),
            R"({"error":null,"status":"waiting_for_input"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_resource_reservations WHERE status='active'"), 1);

  // A status outside the eleven fails on the table's check and leaves the task as it was.
  auto unknown = repository().transition_task(task.id, "paused", std::nullopt, std::nullopt, active_task_statuses());
  ASSERT_FALSE(unknown);
  // Searched for and not compared whole, because SQLite adds details of the failed constraint
  // after this text.
  EXPECT_NE(unknown.error().find("CHECK constraint failed"), std::string::npos) << unknown.error();
  EXPECT_EQ(status_of(task.id), "waiting_for_input");
}

TEST_F(TaskTransitionsTest, RetryNeedsAnEndedTaskWithAnAttemptLeft) {
  (void)published();
  auto running = repository().retry_task(task.id);
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "Only failed, cancelled, or timed-out tasks may be retried.");

  // Timing out ends the first attempt; with two allowed, one is left for the retry below.
  ASSERT_TRUE(repository().transition_task(task.id, "timed_out", std::nullopt, "late", active_task_statuses()));
  (void)published();
  auto retried = repository().retry_task(task.id);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->status, "ready");
  // A retry makes the task ready but leaves the count at 1, since the next claim is what raises
  // it. The event already names the coming attempt, 1 + 1 = 2.
  EXPECT_EQ(retried->attempt_count, 1);
  // Everything the failed attempt left behind is cleared, including the start time, so the next
  // claim sets a new one.
  EXPECT_FALSE(retried->result || retried->error_message || retried->started_at || retried->finished_at);
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='task.retried'"), R"({"attempt":2})");
  EXPECT_EQ(published(), std::vector<std::string>{plan.id});

  // Second attempt: claimed, failed, and then no retry is left.
  ASSERT_EQ(repository().claim_ready_tasks(plan.id, 1)->size(), 1u);
  // The claim above raised the count to 2, the task's maximum, so this failure leaves nothing to
  // retry.
  ASSERT_TRUE(repository().transition_task(task.id, "failed", std::nullopt, "again", active_task_statuses()));
  (void)published();
  // Baseline for showing that a refused retry logs no event.
  const auto events_before = count("SELECT COUNT(*) FROM delegation_events");
  auto exhausted = repository().retry_task(task.id);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Delegation task has exhausted its retry limit.");
  EXPECT_EQ(status_of(task.id), "failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events"), events_before);
  EXPECT_TRUE(published().empty());

  auto missing = repository().retry_task("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Delegation task 'nope' does not exist.");
}

// Waking a task from a wait continues its attempt, however often it waits;
// only a first claim, a retry and a recovered run spend one.
TEST_F(TaskTransitionsTest, AWokenTaskContinuesItsAttemptAndTheRetryLimitStillHolds) {
  // States the assumption the test rests on: the loop below wakes the task four times, more often
  // than the two attempts allowed.
  ASSERT_EQ(task.max_attempts, 2);
  // Asks for up to three tasks and insists on one, which also shows that nothing else is ready. On
  // failure it returns an empty task, so the comparisons that follow fail without reading an
  // absent value.
  const auto claim_one = [&] {
    auto claimed = repository().claim_ready_tasks(plan.id, 3);
    EXPECT_TRUE(claimed && claimed->size() == 1u) << (claimed ? "" : claimed.error());
    return claimed && claimed->size() == 1u ? claimed->at(0) : DelegationTask{};
  };
  // Takes the task from running to the given wait and back to ready. The ASSERT macros return from
  // the enclosing function, so a failure leaves this lambda and not the test.
  const auto wait_and_wake = [&](const std::string& wait) {
    ASSERT_TRUE(repository().transition_task(task.id, wait, json{{"asked", wait}}, std::nullopt, active_task_statuses()));
    ASSERT_TRUE(repository().transition_task(task.id, "ready", std::nullopt, std::nullopt, active_task_statuses()));
  };

  // More wake-ups than attempts: every one is claimed as the first attempt.
  for (const std::string wait : {"waiting_for_input", "waiting_for_approval", "waiting_for_event", "waiting_for_input"}) {
    wait_and_wake(wait);
    const DelegationTask resumed = claim_one();
    EXPECT_EQ(resumed.status, "running") << wait;
    // Four claims after the first one still show 1; if waking spent an attempt, the second wake-up
    // would already exceed the maximum of 2.
    EXPECT_EQ(resumed.attempt_count, 1) << wait;
    // The start time survives each wait, since it belongs to the attempt and not to the single
    // claim.
    EXPECT_EQ(resumed.started_at, task.started_at) << wait;
  }
  // One claim in SetUp and four in the loop: each claim is logged even when it spends no attempt.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events WHERE event_type='task.claimed'"), 5);

  // An interrupted run is run again as the same attempt, counted anew.
  ASSERT_EQ(repository().recover_interrupted_tasks().value_or(0), 1u);
  // Recovery gives the attempt back, 1 to 0, and this claim counts it again, 0 to 1, so an
  // interruption costs nothing.
  EXPECT_EQ(claim_one().attempt_count, 1);

  // The retry is the second attempt; its wake-ups continue it.
  ASSERT_TRUE(repository().transition_task(task.id, "failed", std::nullopt, "boom", active_task_statuses()));
  ASSERT_TRUE(repository().retry_task(task.id));
  // Unlike a wake-up, the first claim after a retry spends an attempt: 1 to 2.
  EXPECT_EQ(claim_one().attempt_count, 2);
  wait_and_wake("waiting_for_input");
  EXPECT_EQ(claim_one().attempt_count, 2);

  ASSERT_TRUE(repository().transition_task(task.id, "failed", std::nullopt, "again", active_task_statuses()));
  auto exhausted = repository().retry_task(task.id);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error(), "Delegation task has exhausted its retry limit.");
  // The refused retry left the task failed, and a claim takes ready tasks only.
  EXPECT_TRUE(repository().claim_ready_tasks(plan.id, 3)->empty());
}

TEST_F(TaskTransitionsTest, AnOutcomeDecidedBeforeACancelCommittedIsRefused) {
  // The worker read "running"; the cancel commits before its outcome does.
  const std::string read_status = task.status;
  // Stands for the other side of the race: the cancel is stored while the worker still holds the
  // status it read earlier.
  ASSERT_TRUE(repository().transition_task(task.id, "cancelled", std::nullopt, "Cancelled by orchestrator.",
                                           active_task_statuses()));
  (void)published();
  const auto events_before = count("SELECT COUNT(*) FROM delegation_events");

  // The allowed set holds just the status the worker saw, "running". The stored one is now
  // "cancelled", so the result is refused and not written over the cancel.
  auto late = repository().transition_task(task.id, "completed", json{{"answer", 42}}, std::nullopt, {read_status});
  ASSERT_FALSE(late);
  // The message names the status found in the table, not the one the caller expected.
  EXPECT_EQ(late.error(), "Invalid delegation task transition from 'cancelled' to 'completed'.");
  EXPECT_EQ(status_of(task.id), "cancelled");
  // No WHERE is needed, as the fixture's task is the single row. 'none' shows that the late result
  // was not stored.
  EXPECT_EQ(text("SELECT COALESCE(result_json, 'none') || ' ' || error_message FROM delegation_tasks"),
            "none Cancelled by orchestrator.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events"), events_before);
  EXPECT_TRUE(published().empty());

  // A checked transition starts only from an active status.
  auto reopened = repository().transition_task(task.id, "ready", std::nullopt, std::nullopt, active_task_statuses());
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error(), "Invalid delegation task transition from 'cancelled' to 'ready'.");
}

TEST_F(TaskTransitionsTest, APendingRemoteMessageIsTheNewestOneAfterTheLastProgress) {
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // a message is pending. "Nothing pending" is a success with an empty inner value.
  auto none = read_pending_remote_message(db(), task.id);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  auto first = repository().add_message(task, {task.id, std::nullopt, "input", json{{"text", "first"}}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->plan_id, plan.id);
  EXPECT_EQ(first->task_id, task.id);
  EXPECT_EQ(text("SELECT created_at FROM delegation_messages WHERE id='" + first->id + "'"), first->created_at);
  // The event carries the kind and the id of the message but not its content, which has to be read
  // from the message itself.
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='task.message'"),
            R"({"kind":"input","messageId":")" + first->id + R"("})");
  EXPECT_EQ(published(), std::vector<std::string>{plan.id});
  auto pending = read_pending_remote_message(db(), task.id);
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->id, first->id);
  EXPECT_EQ((*pending)->content, json({{"text", "first"}}));

  // Progress through the remote worker's own path ends it.
  ASSERT_TRUE(repository().record_remote_progress(task.id, std::nullopt, "ctx-1", "working"));
  // The first dereference yields the inner optional, so this asks whether a message is pending and
  // requires the query to have worked.
  EXPECT_FALSE(*read_pending_remote_message(db(), task.id));
  EXPECT_EQ(text("SELECT payload_json FROM delegation_events WHERE event_type='task.remote_progress'"),
            R"({"remoteContextId":"ctx-1","remoteState":"working","remoteTaskId":null})");

  // Names the task itself as sender and passes a plain string as content; both must come through
  // like the object without a sender above.
  auto second = repository().add_message(task, {task.id, task.id, "follow_up", "second"});
  ASSERT_TRUE(second) << second.error();
  pending = read_pending_remote_message(db(), task.id);
  ASSERT_TRUE(pending && *pending);
  // The second message is pending again because it was added after the progress; the first stays
  // behind it.
  EXPECT_EQ((*pending)->id, second->id);
  EXPECT_EQ((*pending)->sender_task_id, task.id);

  // A sender that names no task is refused by the table, with nothing kept.
  auto stray = repository().add_message(task, {task.id, "ghost", "input", "x"});
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), "FOREIGN KEY constraint failed");
  // The two accepted messages account for both events, so the refused one left no event behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events WHERE event_type='task.message'"), 2);
}

}  // namespace
}  // namespace morvane::delegation::task_transitions_test
