/*
 * Exercises how delegation plans and tasks are stored, dispatched and claimed, comparing returned
 * values with table rows, logged events and published notices. The tests create a plan, put tasks
 * into it by dispatch or by direct insert, then claim or transition them through the repository.
 * Steps within a test build on the rows left by earlier ones, so their order matters. The checks
 * rely on published() handing over just the notices that arrived since its previous call, which is
 * why some calls discard its result to reset it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delegation_storage_fixture.hpp"
#include "utils/json/codec.hpp"
#include "utils/json/text_writer.hpp"

namespace morvane::delegation::task_dispatch_test {
namespace {

using nlohmann::json;
using testing::DelegationStorageTest;

TEST_F(DelegationStorageTest, ACreatedPlanIsStoredWithItsEventAndAnnouncedOnce) {
  // The request gives nothing but a run id and an objective, so the status and limits checked
  // below come from defaults and not from the input.
  auto input =
      morvane::json::from_json_value<CreateDelegationPlanInput>(json::parse(R"({"rootRunId":"r1","objective":"o"})"));
  // gtest evaluates the streamed message just when the check fails, so error() is not read on a
  // result that holds a value.
  ASSERT_TRUE(input) << input.error();
  auto plan = repository().create_plan(*input);
  ASSERT_TRUE(plan) << plan.error();

  EXPECT_EQ(plan->status, "active");
  EXPECT_EQ(plan->max_active_tasks, 13);
  EXPECT_EQ(plan->max_depth, 2);
  EXPECT_EQ(plan->max_direct_children, 3);
  // Equal stamps need one clock reading shared by both columns, since two readings could differ.
  EXPECT_EQ(plan->created_at, plan->updated_at);
  // Fails if either optional is set: a plan made without a conversation or process run must keep
  // both empty.
  EXPECT_FALSE(plan->conversation_id || plan->process_run_id);
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "begins with"; the rest of the id is left open.
  EXPECT_EQ(plan->id.rfind("delegation-plan-", 0), 0u);

  // The direct text writer keeps the field order of the type, from id to updatedAt, and writes an
  // unset optional as null instead of leaving it out.
  const std::string text_form = morvane::json::to_json_text(*plan);
  EXPECT_EQ(text_form.rfind(R"({"id":")" + plan->id + R"(","rootRunId":"r1","conversationId":null,)", 0), 0u);
  EXPECT_TRUE(text_form.ends_with(R"(,"updatedAt":")" + plan->updated_at + R"("})")) << text_form;
  // Going through a json value sorts the keys by name, so conversationId comes first here while id
  // leads in the text form. Code that compares the two outputs as strings would see a difference.
  const std::string value_form = morvane::json::write_json_compact(morvane::json::to_json_value(*plan));
  EXPECT_EQ(value_form.rfind(R"({"conversationId":null,"createdAt":)", 0), 0u) << value_form;

  // COALESCE is needed because joining NULL with || makes the whole SQL result NULL; a plan event
  // names no task.
  EXPECT_EQ(text("SELECT event_type || ' ' || COALESCE(task_id, 'null') || ' ' || payload_json FROM "
                 "delegation_events WHERE plan_id='" + plan->id + "'"),
            R"(plan.created null {"objective":"o"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events"), 1);
  EXPECT_EQ(published(), std::vector<std::string>{plan->id});

  // The snapshot of the new plan: no task, its creation event's sequence.
  auto snapshot = DelegationService{db(), hub}.plan_snapshot(plan->id);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->tasks.empty());
  // Compared with the stored maximum, not a literal, so the check does not depend on where the
  // sequence starts.
  EXPECT_EQ(snapshot->latest_event_sequence, count("SELECT MAX(sequence) FROM delegation_events"));
}

TEST_F(DelegationStorageTest, DispatchChecksFanOutDepthAndDependenciesAgainstTheWholeBatch) {
  const DelegationPlan plan = create_plan();
  // Three tasks without a parent reach the limit of three direct children exactly, which is still
  // accepted, and they come back in the order given.
  auto roots = dispatch(plan, {new_task("a"), new_task("b"), new_task("c")});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].objective, "a");
  EXPECT_EQ(roots[2].objective, "c");
  EXPECT_EQ(roots[0].depth, 1);
  EXPECT_EQ(roots[0].status, "ready");
  EXPECT_EQ(roots[0].attempt_count, 0);
  EXPECT_EQ(events_of(plan.id), R"(plan.created {"objective":"o"} | task.created {"depth":1,"status":"ready"} | )"
                                R"(task.created {"depth":1,"status":"ready"} | task.created {"depth":1,"status":"ready"})");
  // Four events but two notices: one for the plan and one for the whole batch of three, so notices
  // follow calls and not events.
  EXPECT_EQ(published(), (std::vector<std::string>{plan.id, plan.id}));

  // A child's depth is its parent's plus one, so 1 + 1 = 2, the deepest this plan accepts.
  auto children = dispatch(plan, {new_task("a1", roots[0].id)});
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].depth, 2);
  (void)published();

  struct Case {
    std::vector<NewDelegationTask> tasks;
    std::string refusal;
  };
  // Each batch breaks one rule. "d" would be a fourth root task, and "a11" would sit at depth 2 +
  // 1 = 3. b1, b2 and x1 fill the three places under roots[1], leaving the unknown dependency as
  // the sole fault. a2 to a4 join the stored a1 and make 1 + 3 = 4 children, so stored tasks and
  // the batch are counted together.
  const std::vector<Case> cases = {
      {{new_task("d")}, "The root agent may dispatch at most 3 direct children."},
      {{new_task("a11", children[0].id)}, "Delegation depth 3 exceeds the plan limit of 2."},
      {{new_task("b1", roots[1].id), new_task("b2", roots[1].id), new_task("x1", roots[1].id, {"x"})},
       "Dependency task 'x' does not exist."},
      {{new_task("a2", roots[0].id), new_task("a3", roots[0].id), new_task("a4", roots[0].id)},
       "Task '" + roots[0].id + "' may have at most 3 direct children."},
      {{new_task("p", "nope")}, "Parent task 'nope' does not exist."},
  };
  // Taken after the accepted dispatches, so the later comparison shows what the refused batches
  // left behind.
  const auto tasks_before = count("SELECT COUNT(*) FROM delegation_tasks");
  const auto events_before = count("SELECT COUNT(*) FROM delegation_events");
  // The cases share one database, so a task left by a refused batch would also shift the child
  // counts the next case depends on.
  for (const Case& c : cases) {
    auto refused = repository().dispatch_tasks(plan, c.tasks);
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(refused.error(), c.refusal);
  }
  // Nothing of a refused batch stays, not even the tasks before the bad one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_tasks"), tasks_before);
  // None of the accepted tasks had a dependency, so a single row here could come from nothing but
  // a refused batch.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_task_dependencies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events"), events_before);
  EXPECT_TRUE(published().empty());

  // A task of another plan is neither a parent nor a dependency here.
  const DelegationPlan other = create_plan("r2");
  // roots[0] does exist, so the refusal must come from comparing plans and not from a failed
  // lookup. The second plan has no tasks yet, which rules out the fan-out limit too.
  auto foreign = repository().dispatch_tasks(other, {new_task("f", roots[0].id)});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "Parent task belongs to another delegation plan.");
  auto foreign_dependency = repository().dispatch_tasks(other, {new_task("f", std::nullopt, {roots[0].id})});
  ASSERT_FALSE(foreign_dependency);
  EXPECT_EQ(foreign_dependency.error(), "Dependencies must belong to the same delegation plan.");
}

TEST_F(DelegationStorageTest, ATaskBlockedOnARunningOneIsReadiedByItsCompletion) {
  const DelegationPlan plan = create_plan();
  auto first = dispatch(plan, {new_task("first")});
  // Claiming moves the first task to running. It is then neither ready nor completed when the
  // second is dispatched, and that makes the second start as blocked.
  auto claimed = repository().claim_ready_tasks(plan.id, 3);
  ASSERT_TRUE(claimed && claimed->size() == 1u);
  auto waiting = dispatch(plan, {new_task("second", std::nullopt, {first[0].id})});
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].status, "blocked");
  EXPECT_EQ(text("SELECT depends_on_task_id FROM delegation_task_dependencies WHERE task_id='" + waiting[0].id + "'"),
            first[0].id);

  // The last argument lists the statuses the task may be in when the change is applied; a task
  // outside that list is refused.
  auto done = repository().transition_task(first[0].id, "completed", json{{"ok", true}}, std::nullopt,
                                           active_task_statuses());
  ASSERT_TRUE(done) << done.error();
  // The completing call itself readies the dependent task; no claim or other step runs in between.
  EXPECT_EQ(status_of(waiting[0].id), "ready");
  // The count of one shows that being readied logs no event for the waiting task beyond the one
  // from its creation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events WHERE task_id='" + waiting[0].id + "'"), 1);
  // The readied task carries the same stamp as the finish of the task it waited for, so both
  // changes share one time.
  EXPECT_EQ(text("SELECT updated_at FROM delegation_tasks WHERE id='" + waiting[0].id + "'"), done->finished_at);

  // A dependency already completed gives a ready task at once.
  auto after = dispatch(plan, {new_task("third", std::nullopt, {first[0].id})});
  EXPECT_EQ(after[0].status, "ready");
}

TEST_F(DelegationStorageTest, ActiveTasksOfThePlanAreCountedAgainstItsLimit) {
  const DelegationPlan plan = create_plan();
  // Both the stored row and the copy passed to dispatch are lowered to 2, so the test holds
  // whichever of them the limit is read from.
  exec("UPDATE delegation_plans SET max_active_tasks=2");
  DelegationPlan limited = plan;
  limited.max_active_tasks = 2;
  auto two = dispatch(limited, {new_task("a"), new_task("b")});
  ASSERT_EQ(two.size(), 2u);
  // The new task would be the first child of two[0] at depth 2, so neither fan-out nor depth can
  // refuse it. What remains is the active count, 2 + 1 = 3 against a limit of 2.
  auto refused = repository().dispatch_tasks(limited, {new_task("a1", two[0].id)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Delegation plan allows at most 2 active tasks.");
  // A cancelled task stops counting as active, so the same dispatch now fits: 1 + 1 = 2.
  ASSERT_TRUE(repository().transition_task(two[1].id, "cancelled", std::nullopt, "Cancelled by orchestrator.",
                                           active_task_statuses()));
  EXPECT_EQ(dispatch(limited, {new_task("a1", two[0].id)}).size(), 1u);
}

// Rows go in by SQL because dispatch caps the root tasks of a plan at three, while the tests here
// need up to sixteen ready tasks with chosen creation times and attempt counts.
class ClaimTest : public DelegationStorageTest {
 protected:
  // Ready tasks inserted as dispatch stores them, with creation times the test chooses.
  void ready_tasks(const std::string& plan_id, const std::vector<std::pair<std::string, std::string>>& id_and_time,
                   int attempts = 0) {
    // No status or attempt limit is named, so both come from the column defaults. The claims below
    // depend on that default status being ready.
    for (const auto& [id, created_at] : id_and_time)
      exec("INSERT INTO delegation_tasks (id, plan_id, depth, objective, assigned_capability_id, delegation_mode, "
           "attempt_count, created_at, updated_at) VALUES ('" + id + "', '" + plan_id + "', 1, 'o', 'cap', 'local', " +
           std::to_string(attempts) + ", '" + created_at + "', '" + created_at + "')");
  }

  // Checks each claimed task for its running status and start time, then returns the ids in the
  // order claimed so that a test can compare the order itself.
  std::vector<std::string> claim(const std::string& plan_id, std::int64_t limit) {
    auto claimed = repository().claim_ready_tasks(plan_id, limit);
    EXPECT_TRUE(claimed.has_value()) << claimed.error();
    std::vector<std::string> ids;
    // After a failed claim value_or supplies an empty list, so the helper reports the failure and
    // returns no ids instead of reading an absent value.
    for (const auto& task : claimed.value_or(std::vector<DelegationTask>{})) {
      EXPECT_EQ(task.status, "running");
      EXPECT_TRUE(task.started_at.has_value());
      ids.push_back(task.id);
    }
    return ids;
  }
};

TEST_F(ClaimTest, TheOldestReadyTasksAreClaimedWithOneAttemptEachAndOneNotice) {
  const DelegationPlan plan = create_plan();
  (void)published();
  // Inserted out of order so that the result cannot come from insertion order. t2b precedes t2a
  // with the same time, which shows that the id breaks ties.
  ready_tasks(plan.id, {{"t5", "2026-01-05"}, {"t2b", "2026-01-02"}, {"t2a", "2026-01-02"}, {"t1", "2026-01-01"},
                        {"t4", "2026-01-04"}});
  // The oldest row of all, but with two attempts used; it would head the claim below if attempts
  // were not checked.
  ready_tasks(plan.id, {{"spent", "2025-12-01"}}, 2);

  EXPECT_EQ(claim(plan.id, 3), (std::vector<std::string>{"t1", "t2a", "t2b"}));
  EXPECT_EQ(text("SELECT group_concat(attempt_count) FROM delegation_tasks WHERE id IN ('t1','t2a','t2b')"), "1,1,1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM delegation_events WHERE event_type='task.claimed' AND "
                  "payload_json='{\"workerBoundary\":\"claimed\"}'"),
            3);
  // Three claimed tasks give three events but a single notice, because a claim announces its plan
  // once per call.
  EXPECT_EQ(published(), std::vector<std::string>{plan.id});

  // A limit of zero or below still claims one task: 0 takes t4 and -4 takes t5, the next oldest
  // each time.
  EXPECT_EQ(claim(plan.id, 0), std::vector<std::string>{"t4"});
  EXPECT_EQ(claim(plan.id, -4), std::vector<std::string>{"t5"});
  (void)published();
  // Only the task with no attempt left remains ready, and it stays so.
  EXPECT_TRUE(claim(plan.id, 3).empty());
  EXPECT_EQ(status_of("spent"), "ready");
  // A claim that finds nothing publishes nothing, so listeners are not woken for an unchanged
  // plan.
  EXPECT_TRUE(published().empty());
}

TEST_F(ClaimTest, AClaimTakesAtMostThirteenAndKeepsAnEarlierStart) {
  const DelegationPlan plan = create_plan();
  std::vector<std::pair<std::string, std::string>> many;
  // Sixteen ids from t10 to t25 share one time, so the id decides the order. With two digits
  // throughout, text order equals number order and t10 is surely among the first thirteen.
  for (int i = 10; i < 26; ++i) many.emplace_back("t" + std::to_string(i), "2026-01-01");
  ready_tasks(plan.id, many);
  // A ready task with a start time, as one has that ran before and was made ready again; the claim
  // must keep that value and not stamp a new one.
  exec("UPDATE delegation_tasks SET started_at='earlier' WHERE id='t10'");
  EXPECT_EQ(claim(plan.id, 50).size(), 13u);
  EXPECT_EQ(text("SELECT started_at FROM delegation_tasks WHERE id='t10'"), "earlier");
  // 16 - 13 = 3 are left. They are claimed although thirteen tasks are already running, so the cap
  // applies to one call and not to the running total.
  EXPECT_EQ(claim(plan.id, 50).size(), 3u);
}

}  // namespace
}  // namespace morvane::delegation::task_dispatch_test
