/*
 * Gives delegation tests a repository, shortcuts for creating plans and tasks, and a view of what
 * gets announced. Repositories are built on demand over one shared hub, and the subscription
 * exists before a test body runs, so changes made there can be collected. Collecting drains the
 * queue, so tests call it once before the step they want to observe.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat_db_fixture.hpp"
#include "delegation/delegation.hpp"

namespace morvane::delegation::testing {

// A file database, a repository on it and a subscriber that collects the
// plan ids announced as changed.
class DelegationStorageTest : public chat::testing::ChatDbTest {
 protected:
  DelegationRepository repository() const { return {db(), hub}; }

  // Every "delegation.changed" subject published since the last call.
  std::vector<std::string> published() {
    std::vector<std::string> plans;
    for (;;) {
      // Thirty milliseconds without an event count as the end, so each call takes at least that
      // long, even when it expects nothing.
      auto next = subscription.next_app_event_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(30));
      if (!next) return plans;
      // Another kind of event makes std::get throw, which fails the test.
      const auto& changed = std::get<events::AppEventChanged>(std::get<events::AppEvent>(*next));
      EXPECT_EQ(changed.name, kDelegationChanged);
      plans.push_back(changed.subject_id);
    }
  }

  DelegationPlan create_plan(const std::string& root_run = "r1",
                             const std::optional<std::string>& conversation = std::nullopt) {
    auto plan = repository().create_plan({root_run, conversation, std::nullopt, "o"});
    EXPECT_TRUE(plan.has_value()) << plan.error();
    // On failure the check above records the error and the caller gets a default plan with no
    // valid id.
    return plan.value_or(DelegationPlan{});
  }

  static NewDelegationTask new_task(const std::string& objective,
                                    const std::optional<std::string>& parent = std::nullopt,
                                    std::vector<std::string> dependencies = {}) {
    NewDelegationTask task;
    task.objective = objective;
    task.assigned_capability_id = "cap";
    task.delegation_mode = "local";
    task.parent_task_id = parent;
    task.dependencies = std::move(dependencies);
    return task;
  }

  std::vector<DelegationTask> dispatch(const DelegationPlan& plan, const std::vector<NewDelegationTask>& tasks) {
    auto created = repository().dispatch_tasks(plan, tasks);
    EXPECT_TRUE(created.has_value()) << created.error();
    // The list is empty after a failure, so a caller using at(0) gets an exception instead of
    // reading past the end.
    return created.value_or(std::vector<DelegationTask>{});
  }

  std::string status_of(const std::string& task_id) {
    return text("SELECT status FROM delegation_tasks WHERE id='" + task_id + "'");
  }

  // The events of a plan as "type payload" lines, oldest first.
  std::string events_of(const std::string& plan_id) {
    // The inner query fixes the order before the rows are joined. COALESCE is needed because
    // group_concat over no rows gives NULL.
    return text("SELECT COALESCE(group_concat(event_type || ' ' || payload_json, ' | '), '') FROM (SELECT * FROM "
                "delegation_events WHERE plan_id='" + plan_id + "' ORDER BY sequence)");
  }

  // Must stay declared before the subscription: members are initialised in this order, and the
  // subscription's initialiser already uses the hub.
  events::EventHub hub{16, 16, 128};
  events::AppEventSubscription subscription = hub.subscribe_app_events();
};

}  // namespace morvane::delegation::testing
