/*
 * Checks what recovery does with tasks left in the running status: they return to ready, an event
 * is logged for each and a notice goes out through the event hub. The rows are written by SQL
 * across two plans, recovery runs on the database and hub directly, and the result is read back
 * from the tables and from a subscription opened beforehand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "delegation/task_recovery.hpp"
#include "chat/chat_db_fixture.hpp"

namespace morvane::delegation {
namespace {

// The chat fixture only for its database and its read helpers.
class TaskRecoveryTest : public chat::testing::ChatDbTest {};

TEST_F(TaskRecoveryTest, RunningTasksBecomeReadyWithTheirAttemptGivenBack) {
  // Covers the distinct cases: attempt counts of 2, 1 and 0, a task with a remote id and an error,
  // two plans, and one waiting task that must stay untouched.
  exec("INSERT INTO delegation_plans (id, root_run_id, objective, created_at, updated_at) VALUES "
       "('p1', 'r', 'o', 't', 't'), ('p2', 'r', 'o', 't', 't');"
       "INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, status, "
       "attempt_count, remote_task_id, error_message, started_at, created_at, updated_at) VALUES "
       "('t-b', 'p1', 1, 'o', 'cap', 'a2a', 'running', 2, 'remote-1', 'e', 's', '2026-01-01', 'old'),"
       "('t-a', 'p1', 1, 'o', 'cap', 'local', 'running', 0, NULL, NULL, 's', '2026-01-01', 'old'),"
       "('t-c', 'p2', 1, 'o', 'cap', 'local', 'running', 1, NULL, NULL, 's', '2025-12-31', 'old'),"
       "('t-w', 'p2', 1, 'o', 'cap', 'local', 'waiting_for_input', 1, NULL, NULL, 's', '2025-12-30', 'old')");
  events::EventHub hub(16, 16, 16);
  // Opened before recovery runs, so that its notices are there to be read below.
  auto subscription = hub.subscribe_app_events();

  auto recovered = recover_interrupted_tasks(db(), hub);
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  EXPECT_EQ(*recovered, 3u);
  // Attempts go from 2 to 1 and from 1 to 0, while t-a stays at 0 and does not turn negative.
  // Start time and error are cleared, but the remote id of t-b is kept.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || status || ':' || attempt_count || ':' || COALESCE(remote_task_id, "
                 "'-') || ':' || COALESCE(started_at, '-') || COALESCE(error_message, '-'), ' ') FROM "
                 "(SELECT * FROM delegation_tasks ORDER BY id)"),
            "t-a:ready:0:-:-- t-b:ready:1:remote-1:-- t-c:ready:0:-:-- t-w:waiting_for_input:1:-:s-");
  // Recovery goes by creation time across plans, so t-c of p2 comes first; t-a and t-b share a
  // time and follow by id.
  EXPECT_EQ(text("SELECT group_concat(task_id || '/' || plan_id || '/' || event_type || '/' || payload_json, ' ') "
                 "FROM (SELECT * FROM delegation_events ORDER BY sequence)"),
            "t-c/p2/task.recovered/{\"previousStatus\":\"running\",\"remoteTaskRetained\":true} "
            "t-a/p1/task.recovered/{\"previousStatus\":\"running\",\"remoteTaskRetained\":true} "
            "t-b/p1/task.recovered/{\"previousStatus\":\"running\",\"remoteTaskRetained\":true}");

  std::vector<std::string> plans;
  // One deadline for all three reads bounds the whole wait to 500 ms instead of granting that time
  // to each read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int i = 0; i < 3; ++i) {
    auto next = subscription.next_app_event_until(deadline);
    ASSERT_TRUE(next.has_value());
    const auto& changed = std::get<events::AppEventChanged>(std::get<events::AppEvent>(*next));
    EXPECT_EQ(changed.name, kDelegationChanged);
    plans.push_back(changed.subject_id);
  }
  // p1 appears twice: recovery sends one notice per task, in the order of the events, and does not
  // merge them by plan.
  EXPECT_EQ(plans, (std::vector<std::string>{"p2", "p1", "p1"}));

  // A second run finds nothing running and reports zero, so repeating recovery does not take off
  // another attempt.
  auto none = recover_interrupted_tasks(db(), hub);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

}  // namespace
}  // namespace morvane::delegation
