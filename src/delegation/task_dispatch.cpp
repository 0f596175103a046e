/*
 * Creates a plan's tasks in batches and hands ready ones out to run, all inside a transaction the
 * caller supplies. Dispatch checks the plan's limit on active tasks for the whole batch, then
 * takes each task in turn: find its depth, derive its first status from its dependencies, insert
 * it, append an event. Claiming picks ready rows, oldest first, moves each to running and appends
 * an event as well. Nothing here commits or rolls back, so after an error the rows already written
 * in the call are the caller's to undo.
 */
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/typed_columns.hpp"
#include "delegation/delegation_rows.hpp"
#include "delegation/delegation_storage.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "delegation/task_recovery.hpp"
#include "utils/ids.hpp"
#include "utils/time.hpp"

namespace morvane::delegation {
namespace {

// For statements that return a single number: it reads column 0 of the one row, and the values
// fill ?1, ?2 and so on in the order given.
template <class... Args>
std::expected<std::int64_t, std::string> count(db::Transaction& tx, std::string_view sql, const Args&... values) {
  return tx.query_one(sql, [](const db::Statement& row) { return db::int64_column(row, 0); }, values...);
}

// Builds the inside of an SQL IN list, such as 'a','b' for two statuses. The names are put in
// quotes without escaping, so they must be fixed constants that contain no quote character.
std::string active_status_list() {
  std::string out;
  for (std::string_view status : kActiveTaskStatuses) {
    if (!out.empty()) out += ',';
    out += fmt::format("'{}'", status);
  }
  return out;
}

// Depth of a new task, once its place under the root run or its parent has
// room counting the rest of the batch (`from` on).
std::expected<std::int64_t, std::string> place_task(db::Transaction& tx, const DelegationPlan& plan,
                                                    const std::vector<NewDelegationTask>& tasks, std::size_t from) {
  const NewDelegationTask& task = tasks[from];
  // Tasks before this one are already inserted and show up in the SQL count; the ones from here on
  // are not. Counting only the rest keeps a batch member from being counted twice.
  const auto rest = std::ranges::subrange(tasks.begin() + static_cast<std::ptrdiff_t>(from), tasks.end());
  if (!task.parent_task_id) {
    auto roots = count(tx, "SELECT COUNT(*) FROM delegation_tasks WHERE plan_id=?1 AND parent_task_id IS NULL", plan.id);
    if (!roots) return std::unexpected(std::move(roots.error()));
    // With a limit of 3, one stored root and three new ones, the first pass finds 1 + 3 = 4 and
    // refuses the batch. With two new ones it finds 1 + 2, then 2 + 1, and both fit.
    const auto batch = std::ranges::count_if(rest, [](const auto& t) { return !t.parent_task_id; });
    if (*roots + batch > plan.max_direct_children)
      return std::unexpected(fmt::format(fmt::runtime(kTooManyRootChildren), plan.max_direct_children));
    return 1;
  }
  const std::string& parent_id = *task.parent_task_id;
  // The parent must already be stored. Ids of new tasks are made in insert_task, so a batch cannot
  // refer to its own members by them.
  auto parent = query_task(tx, parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return std::unexpected(fmt::format(fmt::runtime(kParentDoesNotExist), parent_id));
  if ((*parent)->plan_id != plan.id) return std::unexpected(std::string(kParentInOtherPlan));
  auto children = count(tx, "SELECT COUNT(*) FROM delegation_tasks WHERE parent_task_id=?1", parent_id);
  if (!children) return std::unexpected(std::move(children.error()));
  // A root task's empty parent never equals the id, so roots in the same batch do not count here.
  const auto batch = std::ranges::count_if(rest, [&](const auto& t) { return t.parent_task_id == parent_id; });
  if (*children + batch > plan.max_direct_children)
    return std::unexpected(fmt::format(fmt::runtime(kTooManyChildren), parent_id, plan.max_direct_children));
  // Roots have depth 1, so a child of a root has 2 and its own child 3. The caller compares the
  // result with the plan's limit.
  return (*parent)->depth + 1;
}

// "ready" when every dependency is completed, else "blocked".
std::expected<const char*, std::string> initial_status(db::Transaction& tx, const DelegationPlan& plan,
                                                       const NewDelegationTask& task) {
  bool all_completed = true;
  // The loop does not stop at the first unfinished dependency, because the later ones must still
  // be shown to exist and to belong to this plan. With no dependencies it does not run at all and
  // the task starts "ready".
  for (const std::string& dependency_id : task.dependencies) {
    auto dependency = query_task(tx, dependency_id);
    if (!dependency) return std::unexpected(std::move(dependency.error()));
    if (!*dependency) return std::unexpected(fmt::format(fmt::runtime(kDependencyDoesNotExist), dependency_id));
    if ((*dependency)->plan_id != plan.id) return std::unexpected(std::string(kDependencyInOtherPlan));
    all_completed = all_completed && (*dependency)->status == kTaskCompleted;
  }
  return all_completed ? "ready" : "blocked";
}

std::expected<std::string, std::string> insert_task(db::Transaction& tx, const DelegationPlan& plan,
                                                    const NewDelegationTask& task, std::int64_t depth,
                                                    const char* status, const std::string& now) {
  std::string id = new_prefixed_id("delegation-task");
  auto allowed = string_list_to_json(task.allowed_capability_ids);
  auto forbidden = string_list_to_json(task.forbidden_capability_ids);
  auto preloaded = string_list_to_json(task.preloaded_capability_ids);
  auto inputs = string_list_to_json(task.input_artifact_ids);
  auto criteria = value_list_to_json(task.completion_criteria);
  // All five texts are checked before the insert, so a list that cannot be written leaves no task
  // row behind.
  for (const auto* text : {&allowed, &forbidden, &preloaded, &inputs, &criteria})
    if (!*text) return std::unexpected(text->error());
  std::optional<std::string> schema;
  if (task.output_schema) {
    auto text = json_value_to_text(*task.output_schema);
    if (!text) return std::unexpected(std::move(text.error()));
    schema = std::move(*text);
  }
  // There are 25 columns but 24 values: ?24 is used twice, so a new task has equal creation and
  // update times. A new column needs its place kept in step in the column list, the placeholders
  // and the arguments.
  auto inserted = tx.run(
      "INSERT INTO delegation_tasks (id,plan_id,parent_task_id,depth,objective,assigned_capability_id,"
      "delegation_mode,context_policy,context_turns,allowed_capability_ids_json,forbidden_capability_ids_json,"
      "preloaded_capability_ids_json,input_artifact_ids_json,output_schema_json,completion_criteria_json,"
      "approval_level,status,max_attempts,timeout_seconds,max_model_turns,max_tool_calls,max_tokens,"
      "max_cost_micros,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,"
      "?17,?18,?19,?20,?21,?22,?23,?24,?24)",
      id, plan.id, task.parent_task_id, depth, task.objective, task.assigned_capability_id, task.delegation_mode,
      task.context_policy, task.context_turns, *allowed, *forbidden, *preloaded, *inputs, schema, *criteria,
      task.approval_level, status, task.max_attempts, task.timeout_seconds, task.max_model_turns,
      task.max_tool_calls, task.max_tokens, task.max_cost_micros, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The dependency rows refer to the task's id, so they follow its insert.
  for (const std::string& dependency_id : task.dependencies) {
    auto row = tx.run("INSERT INTO delegation_task_dependencies (task_id,depends_on_task_id) VALUES (?1,?2)", id,
                      dependency_id);
    if (!row) return std::unexpected(std::move(row.error()));
  }
  return id;
}

}  // namespace

std::expected<std::vector<DelegationTask>, std::string> dispatch_task_rows(db::Transaction& tx,
                                                                           const DelegationPlan& plan,
                                                                           const std::vector<NewDelegationTask>& tasks) {
  // Built once, on the first call, as the statuses are constants.
  static const std::string active_count =
      "SELECT COUNT(*) FROM delegation_tasks WHERE plan_id=?1 AND status IN (" + active_status_list() + ")";
  auto active = count(tx, active_count, plan.id);
  if (!active) return std::unexpected(std::move(active.error()));
  // The whole batch counts as active, including tasks that will start "blocked". With a limit of
  // 8, six active tasks and three new ones give 9, and none is inserted.
  if (*active + static_cast<std::int64_t>(tasks.size()) > plan.max_active_tasks)
    return std::unexpected(fmt::format(fmt::runtime(kTooManyActiveTasks), plan.max_active_tasks));
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));

  // The ids keep the order of the input, and so does the returned list.
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto depth = place_task(tx, plan, tasks, i);
    if (!depth) return std::unexpected(std::move(depth.error()));
    if (*depth > plan.max_depth)
      return std::unexpected(fmt::format(fmt::runtime(kDepthExceeded), *depth, plan.max_depth));
    auto status = initial_status(tx, plan, tasks[i]);
    if (!status) return std::unexpected(std::move(status.error()));
    auto id = insert_task(tx, plan, tasks[i], *depth, *status, *now);
    if (!id) return std::unexpected(std::move(id.error()));
    auto event = append_event(tx, plan.id, *id, "task.created", nlohmann::json{{"depth", *depth}, {"status", *status}});
    if (!event) return std::unexpected(std::move(event.error()));
    ids.push_back(std::move(*id));
  }

  std::vector<DelegationTask> created;
  created.reserve(ids.size());
  // The tasks are read back so that callers get the records as stored, including columns the
  // insert did not name.
  for (const std::string& id : ids) {
    auto task = query_task(tx, id);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!*task) return std::unexpected(std::string(kCreatedTaskMissing));
    created.push_back(std::move(**task));
  }
  return created;
}

std::expected<std::vector<DelegationTask>, std::string> claim_ready_task_rows(db::Transaction& tx,
                                                                              const std::string& plan_id,
                                                                              std::int64_t limit) {
  // A ready task that still holds its start time was woken from a wait for
  // input, approval or an event: its claim continues the attempt under way
  // and spends none. Retry and recovery clear the start time, so their claim
  // counts as a new attempt and the limit holds for it.
  auto ids = tx.query_rows(
      "SELECT id FROM delegation_tasks WHERE plan_id=?1 AND status='ready' "
      "AND (attempt_count<max_attempts OR started_at IS NOT NULL) "
      "ORDER BY created_at,id LIMIT ?2",
      [](const db::Statement& row) { return db::text_column(row, 0); }, plan_id, std::clamp<std::int64_t>(limit, 1, 13));
  // The limit was clamped in the query: 0 or a negative number still asks for one task, and 50
  // asks for 13. Tasks of one batch share a creation time, so the id settles their order.
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::vector<DelegationTask> claimed;
  if (ids->empty()) return claimed;
  auto now = utc_timestamp_now();
  if (!now) return std::unexpected(std::move(now.error()));
  const nlohmann::json payload = {{"workerBoundary", "claimed"}};
  // SQLite evaluates the right-hand sides with the row's old values, so the CASE sees the start
  // time as it was before this update fills it. A fresh task goes from 0 to 1 attempt; one woken
  // with 2 attempts and a start time stays at 2 and keeps that time.
  for (const std::string& id : *ids) {
    auto updated = tx.run(
        "UPDATE delegation_tasks SET status='running',"
        "attempt_count=attempt_count+(CASE WHEN started_at IS NULL OR attempt_count=0 THEN 1 ELSE 0 END),"
        "started_at=COALESCE(started_at,?2),updated_at=?2 WHERE id=?1 AND status='ready'",
        id, *now);
    if (!updated) return std::unexpected(std::move(updated.error()));
    // The update repeats the "ready" condition, so a row that no longer meets it is passed over
    // without an event. The count belongs to the latest statement and must be read before
    // append_event.
    if (tx.changes() != 1) continue;
    auto event = append_event(tx, plan_id, id, "task.claimed", payload);
    if (!event) return std::unexpected(std::move(event.error()));
    auto task = query_task(tx, id);
    if (!task) return std::unexpected(std::move(task.error()));
    if (*task) claimed.push_back(std::move(**task));
  }
  return claimed;
}

}  // namespace morvane::delegation
