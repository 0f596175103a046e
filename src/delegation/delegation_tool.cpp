// The delegation tools as a run calls them. A run reaches only the plans
// of its own root run, conversation or process run: the ids a model names
// are checked against them before anything is read, written or started.
#include "delegation/delegation_tool.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_facade.hpp"
#include "db/typed_columns.hpp"
#include "delegation/delegation_reads.hpp"
#include "delegation/delegation_storage_keys.hpp"
#include "delegation/plan_runner.hpp"
#include "events/event_hub.hpp"

namespace morvane::delegation {

namespace {

constexpr std::string_view kPrefix = "internal.delegation.";
constexpr std::string_view kGetStatus = "internal.delegation.get_status";
constexpr std::string_view kAwaitEvent = "internal.delegation.await_event";
constexpr std::string_view kListAgents = "internal.delegation.list_agents";
constexpr std::string_view kCreatePlan = "internal.delegation.create_plan";
// Decides the label in the tool record: an id in this list is recorded as "read_only", every other
// as "write". The list does not mean that nothing is started, since get_status and await_event
// also start the plan's runner.
constexpr std::array<std::string_view, 4> kReadOnly = {"internal.delegation.read_artifact", kGetStatus, kListAgents,
                                                       kAwaitEvent};
// For these the runner is started after the service call has succeeded, so that the runner is not
// started for a call the service refused.
constexpr std::array<std::string_view, 4> kActivatingAfter = {
    "internal.delegation.dispatch", "internal.delegation.retry", "internal.delegation.send_message",
    "internal.delegation.assign_followup"};
constexpr const char* kArtifactDoesNotExist = "Delegation artifact '{}' does not exist.";

// The records a call may name, each with the table that holds its plan id
// and the text a missing one is refused with.
struct Named {
  // Becomes part of the SQL text, because a table name can't be bound as a parameter. It must stay
  // one of the literals in named_records and never come from the call's arguments.
  const char* table;
  const char* op;
  const char* missing;
  std::string id;
};

// The pointer refers into `object` and is valid only while that member is neither changed nor
// moved away. Null covers both a missing key and a value that is not a string.
const std::string* text_member(const nlohmann::json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

// Takes a single string or an array of strings under the same key. Other values are passed over:
// ["a", 7, "b"] adds "a" and "b".
void add_texts(std::vector<Named>& out, const nlohmann::json& object, std::string_view key, const char* table,
               const char* op, const char* missing) {
  auto found = object.find(key);
  if (found == object.end()) return;
  if (found->is_string()) out.push_back({table, op, missing, found->get<std::string>()});
  if (!found->is_array()) return;
  for (const auto& item : *found)
    if (item.is_string()) out.push_back({table, op, missing, item.get<std::string>()});
}

// Gathers the ids in a fixed order, which decides the refusal reported when several are out of
// reach: the top-level keys first, then the entries of "tasks". A new argument that names a stored
// record has to be added here, or check_scope will not look at it.
std::vector<Named> named_records(const nlohmann::json& arguments) {
  std::vector<Named> out;
  if (!arguments.is_object()) return out;
  add_texts(out, arguments, "planId", "delegation_plans", kOpLoadPlan, kPlanDoesNotExist);
  for (const char* key : {"taskId", "taskIds", "senderTaskId"})
    add_texts(out, arguments, key, "delegation_tasks", kOpLoadTask, kTaskDoesNotExist);
  add_texts(out, arguments, "artifactId", "delegation_artifacts", kOpLoadArtifact, kArtifactDoesNotExist);
  add_texts(out, arguments, "reservationId", "delegation_resource_reservations", kOpReleaseResource,
            kNoActiveReservation);
  auto tasks = arguments.find("tasks");
  if (tasks == arguments.end() || !tasks->is_array()) return out;
  for (const auto& task : *tasks) {
    if (!task.is_object()) continue;
    add_texts(out, task, "parentTaskId", "delegation_tasks", kOpLoadTask, kParentDoesNotExist);
    add_texts(out, task, "dependencies", "delegation_tasks", kOpLoadTask, kDependencyDoesNotExist);
    add_texts(out, task, "inputArtifactIds", "delegation_artifacts", kOpLoadArtifact, kArtifactDoesNotExist);
  }
  return out;
}

// The plan a named record belongs to, or none when there is no such record.
std::expected<std::optional<DelegationPlan>, std::string> owning_plan(const db::DbHandle& db, const Named& named) {
  std::string plan_id = named.id;
  // The string_view makes this a comparison of text; comparing the two `const char*` would compare
  // addresses. A plan's id is used directly, while every other record first needs its plan_id
  // looked up.
  if (std::string_view(named.table) != "delegation_plans") {
    auto owner = db::db_read(db, named.op, named.id, [&](db::Transaction& tx) {
      return tx.query_optional(fmt::format("SELECT plan_id FROM {} WHERE id=?1", named.table),
                               [](const db::Statement& row) { return db::text_column(row, 0); }, named.id);
    });
    if (!owner) return std::unexpected(std::move(owner.error()));
    // An empty result means there is no such row and is kept apart from a database error, so that
    // check_scope can answer with the record's own "does not exist" text.
    if (!*owner) return std::nullopt;
    plan_id = std::move(**owner);
  }
  return read_plan(db, plan_id);
}

// Refuses the first named record outside the run's plans as if it did not exist.
std::expected<void, std::string> check_scope(const db::DbHandle& db, const DelegationRunScope& scope,
                                             const nlohmann::json& arguments) {
  for (const auto& named : named_records(arguments)) {
    auto plan = owning_plan(db, named);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Absent and foreign records get the same text, so the answer does not reveal that an id
    // exists in another run's plan. The text is chosen per record, hence fmt::runtime.
    if (!*plan || !plan_in_scope(**plan, scope)) return std::unexpected(fmt::format(fmt::runtime(named.missing), named.id));
  }
  return {};
}

// The model cannot know its run's ids: a new plan always belongs to the run.
void own_new_plan(nlohmann::json& arguments, const DelegationRunScope& scope) {
  // Writing by key into an array or a string would throw, so arguments that are not an object go
  // on to the service unchanged.
  if (!arguments.is_object()) return;
  arguments["rootRunId"] = scope.root_run_id;
  // When the run has no such id, the key is erased instead of left alone; otherwise a value the
  // model supplied would stay in the call and tie the plan to a foreign conversation or process
  // run.
  const auto set = [&](const char* key, const std::optional<std::string>& value) {
    if (value) {
      arguments[key] = *value;
    } else {
      arguments.erase(key);
    }
  };
  set("conversationId", scope.conversation_id);
  set("processRunId", scope.process_run_id);
}

// The run's own remote agents, after those the service listed.
void append_remote_agents(const orchestrator::OrchestratorRun& run, nlohmann::json& output) {
  if (!output.is_object() || !run.catalog) return;
  auto agents = output.find("agents");
  if (agents == output.end() || !agents->is_array()) return;
  // Uses the catalog for the run's present mode, so an agent offered only in another mode is not
  // listed.
  for (const auto& tool : run.catalog->tools_for(run.mode)) {
    if (tool.kind != tools::ToolKind::A2a) continue;
    // A tool without a2a details is still listed, with an empty agent id, no skills and available
    // set to true.
    agents->push_back({{"capabilityId", tool.id},
                       {"delegationMode", "a2a"},
                       {"agentId", tool.a2a ? tool.a2a->agent_id : std::string()},
                       {"name", tool.name},
                       {"description", tool.description},
                       {"skills", tool.a2a ? nlohmann::json(tool.a2a->skills) : nlohmann::json::array()},
                       {"available", tool.a2a ? tool.a2a->agent.enabled : true},
                       {"protocolBinding", nullptr},
                       {"protocolVersion", nullptr},
                       {"selectedInterfaceUrl", nullptr}});
  }
}

bool listed(std::span<const std::string_view> ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

}  // namespace

// A local worker's run has its run id replaced with "delegation:" and the task id, so a scope
// taken from it no longer matches the parent's plans by root run. That is why
// bind_delegation_tools accepts a ready-made scope.
DelegationRunScope delegation_scope_of(const orchestrator::OrchestratorRun& run) {
  return {.root_run_id = run.run_id, .conversation_id = run.conversation_id, .process_run_id = run.process_run_id};
}

// One matching id is enough. The scope's optional is tested before the comparison because two
// empty optionals compare equal: without the test, a run with no conversation would match every
// plan that has none.
bool plan_in_scope(const DelegationPlan& plan, const DelegationRunScope& scope) {
  if (plan.root_run_id == scope.root_run_id) return true;
  if (scope.conversation_id && plan.conversation_id == scope.conversation_id) return true;
  return scope.process_run_id && plan.process_run_id == scope.process_run_id;
}

// Runs in a fixed order: check the named ids, start the runner for lookups, call the service,
// start the runner for calls that add work, build the record. The scope check must stay ahead of
// both the runner and the service, as neither is given a checked result to rely on.
tools::BuiltinHandlerResult handle_delegation_tool(orchestrator::OrchestratorRun& run,
                                                   const std::shared_ptr<const DelegationHost>& host,
                                                   const DelegationRunScope& scope, std::string_view tool_id,
                                                   std::string_view tool_name, nlohmann::json arguments) {
  // The dispatcher routes only this family here.
  if (tool_id.size() <= kPrefix.size() || !tool_id.starts_with(kPrefix))
    throw std::logic_error(fmt::format("capability family routing mismatch: '{}' is not a delegation tool", tool_id));
  if (!run.tool_services.storage) return std::unexpected(std::string(kDelegationNeedsDatabase));
  const db::DbHandle& db = *run.tool_services.storage;

  const bool lookup = tool_id == kGetStatus || tool_id == kAwaitEvent;
  // Points into `arguments`, which therefore must stay intact until the runner has been started;
  // it is moved only into the record at the end.
  const std::string* lookup_plan = arguments.is_object() ? text_member(arguments, "planId") : nullptr;
  if (lookup && lookup_plan == nullptr) return std::unexpected(std::string(kLookupNeedsPlanId));
  if (auto checked = check_scope(db, scope, arguments); !checked) return std::unexpected(std::move(checked.error()));
  // The runner is started before the service is asked, so that await_event does not wait for
  // events of a plan nobody is working on.
  if (lookup) {
    if (auto started = start_delegation_plan_runner(run, host, scope, *lookup_plan); !started)
      return std::unexpected(std::move(started.error()));
  }

  // The service gets a copy. The original is still needed for the plan id below and for the
  // record, which shows what the model sent without the ids own_new_plan puts in.
  nlohmann::json call = arguments;
  if (tool_id == kCreatePlan) own_new_plan(call, scope);
  // Without a hub in the run's services a fresh one stands in, and change notices then go to a hub
  // that nothing else in this function shares.
  const DelegationService service{db, run.tool_services.event_hub.value_or(events::new_event_hub())};
  auto output = service.execute_capability(std::string(tool_id), std::move(call), run.cancellation);
  if (!output) return std::unexpected(std::move(output.error()));

  if (tool_id == kListAgents) append_remote_agents(run, *output);
  if (listed(kActivatingAfter, tool_id)) {
    // The plan id in the service's answer wins; the call's own planId is the fallback for an
    // answer that carries none.
    const std::string* plan_id = output->is_object() ? text_member(*output, "planId") : nullptr;
    if (plan_id == nullptr && arguments.is_object()) plan_id = text_member(arguments, "planId");
    // The service has already carried out the call here, so this error, like a failed start below,
    // reports that no runner was started and does not undo the change.
    if (plan_id == nullptr) return std::unexpected(std::string(kActivationNeedsPlanId));
    if (auto started = start_delegation_plan_runner(run, host, scope, *plan_id); !started)
      return std::unexpected(std::move(started.error()));
  }

  // Only the presence of the key counts, not its value. It has to be read before the output is
  // moved into the record.
  const bool suspend = output->is_object() && output->contains("suspendUntilEvent");
  const std::string summary = suspend ? kSuspendSummary : kDelegationSummary;
  nlohmann::json record =
      tools::internal_tool_record(tool_id, tool_name, listed(kReadOnly, tool_id) ? "read_only" : "write",
                                  std::move(arguments), true, summary, std::move(*output));
  record["requiresFollowUp"] = suspend;
  return tools::BuiltinHandlerOutcome{.summary = summary, .record = std::move(record)};
}

orchestrator::DelegationToolDispatch bind_delegation_tools(std::shared_ptr<const DelegationHost> host,
                                                           std::optional<DelegationRunScope> scope) {
  // Host and scope are held by value, so the callable does not depend on the binder's variables.
  // Without a bound scope the ids are read from the calling run at each call, not once at binding.
  return [host = std::move(host), scope = std::move(scope)](orchestrator::OrchestratorRun& run,
                                                            std::string_view tool_id, std::string_view tool_name,
                                                            nlohmann::json arguments) {
    return handle_delegation_tool(run, host, scope ? *scope : delegation_scope_of(run), tool_id, tool_name,
                                  std::move(arguments));
  };
}

}  // namespace morvane::delegation
