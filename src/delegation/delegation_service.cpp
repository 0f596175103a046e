// Plans: creation, dispatch of child tasks, snapshots, lookup and claims.
#include "delegation/delegation_service.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "delegation/delegation_limits.hpp"
#include "delegation/delegation_reads.hpp"
#include "delegation/delegation_repository.hpp"
#include "delegation/stored_reads.hpp"
#include "tools/delegation_tools.hpp"

namespace morvane::delegation {

namespace {

// Stands in for a missing turn count during the check only; the task itself is not changed here.
constexpr std::int64_t kDefaultRecentTurns = 6;
// The refusal messages in `check_new_task` spell out 20 for this limit and 10 for `kMaxAttempts`,
// so a changed constant needs its message changed too.
constexpr std::int64_t kMaxContextTurns = 20;
constexpr std::int64_t kMaxAttempts = 10;

// Matches by prefix, so one id under the delegation tools' prefix is enough; an empty list gives
// false.
bool has_delegation_capability(const std::vector<std::string>& ids) {
  return std::ranges::any_of(ids, [](const std::string& id) { return id.starts_with(tools::delegation_tool_prefix); });
}

// Looks at the task's own fields only and reads nothing from the database; rules that depend on
// stored tasks are left to the storage step. The first broken rule ends the check and supplies the
// message.
std::expected<void, std::string> check_new_task(const NewDelegationTask& task) {
  if (auto checked = ensure_text_within_limit("objective", task.objective, kLongTextBytes); !checked) return checked;
  if (auto checked = ensure_text_within_limit("assignedCapabilityId", task.assigned_capability_id, kIdentifierBytes);
      !checked)
    return checked;
  if (task.parent_task_id) {
    if (auto checked = ensure_text_within_limit("parentTaskId", *task.parent_task_id, kIdentifierBytes); !checked)
      return checked;
  }
  // Pairs each list with the input name its error message should show. The pointers refer into
  // `task`, which outlives this array.
  const std::pair<const std::vector<std::string>*, std::string_view> lists[] = {
      {&task.dependencies, "dependencies"},
      {&task.allowed_capability_ids, "allowedCapabilityIds"},
      {&task.forbidden_capability_ids, "forbiddenCapabilityIds"},
      {&task.preloaded_capability_ids, "preloadedCapabilityIds"},
      {&task.input_artifact_ids, "inputArtifactIds"}};
  for (const auto& [list, name] : lists) {
    if (auto checked = ensure_id_list_within_limit(*list, name); !checked) return checked;
  }
  if (task.output_schema) {
    if (auto checked = ensure_json_within_limit(*task.output_schema, kStructuredValueBytes, "outputSchema"); !checked)
      return checked;
  }
  // The item count is tested first and has its own message; the call after it checks the items'
  // JSON.
  if (task.completion_criteria.size() > kListItems)
    return std::unexpected(fmt::format("completionCriteria cannot contain more than {} items.", kListItems));
  if (auto checked = ensure_json_list_within_limit(task.completion_criteria, "completionCriteria"); !checked)
    return checked;
  // An exact comparison, so "A2A" or an empty mode is refused.
  if (task.delegation_mode != "local" && task.delegation_mode != "a2a")
    return std::unexpected("delegationMode must be 'local' or 'a2a'.");
  if (task.context_policy != "none" && task.context_policy != "recent" && task.context_policy != "all")
    return std::unexpected("contextPolicy must be none, recent, or all.");
  // The turn count matters only for "recent": a missing one counts as 6 and passes, while 0 and 21
  // are refused. With "none" or "all" a given count is not looked at.
  if (task.context_policy == "recent") {
    const auto turns = task.context_turns.value_or(kDefaultRecentTurns);
    if (turns < 1 || turns > kMaxContextTurns) return std::unexpected("contextTurns must be between 1 and 20.");
  }
  // Attempts have to lie within 1 to 10; the other limits only need to be at least 1.
  if (task.max_attempts < 1 || task.max_attempts > kMaxAttempts || task.timeout_seconds < 1 ||
      task.max_model_turns < 1 || task.max_tool_calls < 1 || task.max_tokens < 1)
    return std::unexpected("Delegation task limits must be positive and maxAttempts cannot exceed 10.");
  // Ids are compared exactly: allowed {x, y} with forbidden {y} is refused because of y.
  for (const auto& allowed : task.allowed_capability_ids) {
    if (std::ranges::find(task.forbidden_capability_ids, allowed) != task.forbidden_capability_ids.end())
      return std::unexpected("A capability cannot be both allowed and forbidden.");
  }
  // A task with a parent may hold delegation tools in neither list, which keeps it from delegating
  // further. A task without a parent may have them.
  if (task.parent_task_id &&
      (has_delegation_capability(task.preloaded_capability_ids) ||
       has_delegation_capability(task.allowed_capability_ids)))
    return std::unexpected("Grandchildren cannot receive delegation capabilities.");
  return {};
}

}  // namespace

// Checks sizes only, and the two optional ids only when they are given. Each error is wrapped anew
// because the checks return `expected<void>`, not a plan.
std::expected<DelegationPlan, std::string> DelegationService::create_plan(
    const CreateDelegationPlanInput& input) const {
  if (auto checked = ensure_text_within_limit("rootRunId", input.root_run_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = ensure_text_within_limit("objective", input.objective, kLongTextBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  if (input.conversation_id) {
    if (auto checked = ensure_text_within_limit("conversationId", *input.conversation_id, kIdentifierBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  if (input.process_run_id) {
    if (auto checked = ensure_text_within_limit("processRunId", *input.process_run_id, kIdentifierBytes); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  return DelegationRepository{db, hub}.create_plan(input);
}

std::expected<std::vector<DelegationTask>, std::string> DelegationService::dispatch_tasks(
    const DispatchDelegationTasksInput& input) const {
  // The batch size and id length are checked before the plan is read, so malformed input costs no
  // database access.
  if (input.tasks.empty()) return std::unexpected("dispatch requires at least one task.");
  if (input.tasks.size() > kTasksPerDispatch)
    return std::unexpected(fmt::format("dispatch cannot contain more than {} tasks.", kTasksPerDispatch));
  if (auto checked = ensure_text_within_limit("planId", input.plan_id, kIdentifierBytes); !checked)
    return std::unexpected(std::move(checked.error()));
  auto plan = read_existing_plan(db, input.plan_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->status != "active") return std::unexpected("Only active delegation plans may dispatch tasks.");
  // The whole batch is checked before anything is stored, so a bad third task also keeps the first
  // two from being written.
  for (const auto& task : input.tasks) {
    if (auto checked = check_new_task(task); !checked) return std::unexpected(std::move(checked.error()));
  }
  return DelegationRepository{db, hub}.dispatch_tasks(*plan, input.tasks);
}

// Shares `read_plan_snapshot` with the stored form below; only the task type and the function that
// reads the tasks differ.
std::expected<DelegationPlanSnapshot, std::string> DelegationService::plan_snapshot(const std::string& plan_id) const {
  return read_plan_snapshot<DelegationTask>(db, plan_id, read_plan_tasks);
}

namespace {

// The snapshot of the newest plan the lookup names, as `read_snapshot` reads it.
template <class Snapshot, class ReadSnapshot>
std::expected<std::optional<Snapshot>, std::string> snapshot_for_run(const DelegationService& service,
                                                                     const DelegationPlanLookupInput& lookup,
                                                                     ReadSnapshot read_snapshot) {
  // Absent identifiers match every plan in the lookup, so with none given it would return the
  // newest plan of any run.
  if (!lookup.root_run_id && !lookup.process_run_id && !lookup.conversation_id)
    return std::unexpected("At least one delegation plan lookup identifier is required.");
  auto plan = DelegationRepository{service.db, service.hub}.find_latest_plan(lookup.root_run_id, lookup.process_run_id,
                                                                             lookup.conversation_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Finding no plan is a success with an empty optional, kept apart from a failed lookup.
  if (!*plan) return std::optional<Snapshot>();
  // The lookup only settles which plan is meant; the snapshot reads it again by id, so it may show
  // a later state than the lookup saw.
  auto snapshot = read_snapshot((*plan)->id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::optional<Snapshot>(std::move(*snapshot));
}

}  // namespace

std::expected<std::optional<DelegationPlanSnapshot>, std::string> DelegationService::find_plan_for_run(
    const DelegationPlanLookupInput& lookup) const {
  return snapshot_for_run<DelegationPlanSnapshot>(
      *this, lookup, [this](const std::string& plan_id) { return plan_snapshot(plan_id); });
}

// Picks the plan by the same rules as `find_plan_for_run`, but the tasks keep their JSON columns
// as text.
std::expected<std::optional<StoredPlanSnapshot>, std::string> find_stored_plan_for_run(
    const DelegationService& service, const DelegationPlanLookupInput& lookup) {
  // Capturing `service` by reference is fine because the lambda runs before this call returns.
  return snapshot_for_run<StoredPlanSnapshot>(service, lookup, [&service](const std::string& plan_id) {
    return read_plan_snapshot<StoredDelegationTask>(service.db, plan_id, read_stored_plan_tasks);
  });
}

std::expected<std::vector<DelegationTask>, std::string> DelegationService::claim_ready_tasks(
    const std::string& plan_id, std::int64_t limit) const {
  auto plan = read_existing_plan(db, plan_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // An inactive plan has nothing to hand out, so a polling caller gets an empty list, whereas a
  // plan that cannot be read is an error.
  if (plan->status != "active") return std::vector<DelegationTask>();
  // The limit is passed on as given; storage brings it into 1 to 13, so 0 may still claim one task
  // and 50 at most 13.
  return DelegationRepository{db, hub}.claim_ready_tasks(plan_id, limit);
}

}  // namespace morvane::delegation
