/*
 * Follows a remote A2A task by polling and checks what its snapshots leave in the delegation
 * tables and on the event hub. A test scripts the fake's replies first, then follow() runs the
 * wait with a hook built from the context. For a snapshot the hook stores the remote ids on the
 * task row, adds a progress event and announces the plan. It can also end the wait: a cancelled
 * delegation task cancels the remote one too, while a missing task or plan just stops with an
 * error. Replies queued for GetTask are used up before the standing one from set_task.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "a2a/a2a_agent.hpp"
#include "chat/chat_db_fixture.hpp"
#include "delegation/delegation.hpp"

namespace morvane::delegation::remote_task_progress_test {
namespace {

using morvane::testing::A2aFake;
using nlohmann::json;

// A real database holding plan "p1" with the running a2a task "dt1", and an
// agent pointed at the A2A fake; the fake is followed by polling.
class RemoteTaskProgressTest : public chat::testing::ChatDbTest {
 protected:
  // The base SetUp comes first, because the inserts go into its database.
  void SetUp() override {
    ChatDbTest::SetUp();
    exec("INSERT INTO delegation_plans (id, root_run_id, objective, created_at, updated_at) VALUES "
         "('p1', 'run-1', 'o', 't0', 't0');"
         "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
         "status, attempt_count, created_at, updated_at) VALUES "
         "('dt1', 'p1', 1, 'sum', 'a2a-agent:a2a-peer', 'a2a', 'running', 1, 't1', 't1')");
  }

  // The ids are parameters so that a test can point the hook at a task or plan that has no row.
  // The remote id is fixed at "r1", the task the fake serves.
  RemoteTaskProgressContext context(const std::string& task_id = "dt1", const std::string& plan_id = "p1") {
    return {task_id, plan_id, db(), hub, runtime, a2a::testing::agent_for(fake), "r1"};
  }

  std::expected<a2a::A2aTaskSnapshot, std::string> follow(const RemoteTaskProgressContext& ctx) {
    return runtime.run_remote_task(ctx.agent, ctx.remote_task_id, remote_task_progress_hook(ctx));
  }

  // The subjects of the "delegation.changed" events published so far.
  std::vector<std::string> changed_plans() {
    std::vector<std::string> plans;
    for (;;) {
      // Waits up to 50 ms for the next event and takes the first gap as the end. Reading uses the
      // events up, so a second call returns just what was published in between.
      auto next = subscription.next_app_event_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      if (!next) return plans;
      const auto& changed = std::get<events::AppEventChanged>(std::get<events::AppEvent>(*next));
      EXPECT_EQ(changed.name, kDelegationChanged);
      plans.push_back(changed.subject_id);
    }
  }

  // One string of "task payload" entries in sequence order. COALESCE gives an empty string when
  // there are no rows, where group_concat alone would give NULL.
  std::string progress_events() {
    return text("SELECT COALESCE(group_concat(task_id || ' ' || payload_json, ' | '), '') FROM (SELECT * FROM "
                "delegation_events WHERE event_type='task.remote_progress' ORDER BY sequence)");
  }

  A2aFake fake;
  a2a::A2aRuntime runtime;
  events::EventHub hub{16, 16, 16};
  // Declared after `hub`, as members are initialised in order and this one subscribes to it.
  // Subscribing before a test starts means its first event is not missed.
  events::AppEventSubscription subscription = hub.subscribe_app_events();
};

TEST_F(RemoteTaskProgressTest, EverySnapshotIsStoredOnTheTaskAndAnnounced) {
  // The first poll gets this queued reply, the second the completed task below, so two snapshots
  // are expected.
  fake.result("GetTask", A2aFake::task("r1", "TASK_STATE_WORKING"));
  fake.set_task(A2aFake::task("r1", "TASK_STATE_COMPLETED", {"4"}));

  auto done = follow(context());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->state, "TASK_STATE_COMPLETED");
  // The ids are filled in but the status is still "running": the hook records progress and leaves
  // the end of the task to its caller.
  EXPECT_EQ(text("SELECT remote_task_id || ' ' || remote_context_id || ' ' || status FROM delegation_tasks"),
            "r1 ctx-1 running");
  EXPECT_NE(text("SELECT updated_at FROM delegation_tasks"), "t1");
  EXPECT_EQ(progress_events(),
            R"(dt1 {"remoteContextId":"ctx-1","remoteState":"TASK_STATE_WORKING","remoteTaskId":"r1"} | )"
            R"(dt1 {"remoteContextId":"ctx-1","remoteState":"TASK_STATE_COMPLETED","remoteTaskId":"r1"})");
  EXPECT_EQ(changed_plans(), (std::vector<std::string>{"p1", "p1"}));
  EXPECT_TRUE(fake.calls("CancelTask").empty());
}

TEST_F(RemoteTaskProgressTest, ASnapshotWithoutIdsKeepsTheStoredOnes) {
  // Ids from an earlier snapshot; the reply below has a state and nothing else.
  exec("UPDATE delegation_tasks SET remote_task_id='r0', remote_context_id='c0'");
  fake.set_task({{"status", {{"state", "TASK_STATE_FAILED"}}}});

  auto done = follow(context());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(text("SELECT remote_task_id || ' ' || remote_context_id FROM delegation_tasks"), "r0 c0");
  // The event tells what the snapshot carried, so its ids are null even though the row keeps r0
  // and c0.
  EXPECT_EQ(progress_events(), R"(dt1 {"remoteContextId":null,"remoteState":"TASK_STATE_FAILED","remoteTaskId":null})");
}

TEST_F(RemoteTaskProgressTest, ATaskCancelledMidWaitCancelsTheRemoteTask) {
  fake.result("GetTask", A2aFake::task("r1", "TASK_STATE_WORKING"));
  // The orchestrator cancels the delegation task while the second poll is on its way.
  fake.reply_with("GetTask", [this](const json& body) {
    // Runs while the fake is answering, so the row is already cancelled when the hook gets this
    // second snapshot. The first poll went by with the task still running.
    exec("UPDATE delegation_tasks SET status='cancelled' WHERE id='dt1'");
    return A2aFake::envelope(body["id"], A2aFake::task("r1", "TASK_STATE_WORKING"));
  });
  // Would complete the task on a third poll. Exactly two GetTask calls show that the wait ended
  // before reaching it.
  fake.set_task(A2aFake::task("r1", "TASK_STATE_COMPLETED", {"4"}));

  auto done = follow(context());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "A2A delegation was cancelled by the orchestrator.");
  EXPECT_EQ(fake.calls("GetTask").size(), 2u);
  const auto cancels = fake.calls("CancelTask");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"], json({{"id", "r1"}}));
  // The last snapshot was still recorded before the cancellation was seen.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events WHERE event_type='task.remote_progress'"), 2);
  EXPECT_EQ(changed_plans(), (std::vector<std::string>{"p1", "p1"}));
}

TEST_F(RemoteTaskProgressTest, AMissingTaskOrPlanEndsTheWait) {
  struct Case {
    std::string task_id, plan_id, error;
    std::int64_t progress_events;
    std::vector<std::string> announced;
  };
  // With the plan missing, the snapshot is still recorded on dt1 and announced for p1, the plan
  // its row names, before the lookup of 'nope' fails. With the task missing there is no row to
  // record it on, so nothing is stored or announced.
  const std::vector<Case> cases = {
      {"dt1", "nope", "Delegation plan 'nope' does not exist.", 1, {"p1"}},
      {"gone", "p1", "Delegation task 'gone' does not exist.", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The cases share one database, so the events of the one before are removed to keep the count
    // to this case.
    exec("DELETE FROM delegation_events");
    fake.set_task(A2aFake::task("r1", "TASK_STATE_WORKING"));
    auto done = follow(context(c.task_id, c.plan_id));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events"), c.progress_events);
    EXPECT_EQ(changed_plans(), c.announced);
  }
  // One poll for each case: the remote task is still working, so it is the hook's error that ends
  // the wait. Unlike a cancellation, this sends no CancelTask.
  EXPECT_EQ(fake.calls("GetTask").size(), 2u);
  EXPECT_TRUE(fake.calls("CancelTask").empty());
}

}  // namespace
}  // namespace morvane::delegation::remote_task_progress_test
