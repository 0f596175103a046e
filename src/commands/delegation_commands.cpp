/*
 * Exposes the delegation service to the page: creating and reading plans, moving tasks through
 * their life, exchanging messages, and handling artifacts and resources. Handlers receive a
 * SharedState and reach the service through its delegation member. Most commands forward their
 * arguments to one method of that service, whereas the reads of plans and events go through free
 * functions that return data in its stored form.
 */
#include "commands/delegation_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "delegation/delegation.hpp"
#include "delegation/stored_reads.hpp"

namespace morvane::commands {

using app::SharedState;
using app::page_arg;
using app::pool_command;
using app::shared_state_arg;
namespace dl = delegation;

namespace {

// Upper size of one event page. The page cannot change it, because list_delegation_events takes no
// limit argument.
constexpr std::int64_t kEventsPerPage = 100;

}  // namespace

void register_delegation_commands(app::CommandTable& table) {
  table.add(pool_command(
      "create_delegation_plan",
      [](dl::CreateDelegationPlanInput input, SharedState state) { return state->delegation.create_plan(input); },
      page_arg<dl::CreateDelegationPlanInput>("input"), shared_state_arg));
  // The task type is named explicitly and its matching reader is passed beside it, so the two have
  // to be changed together. The read needs only the database, not the service's methods.
  table.add(pool_command(
      "get_delegation_plan",
      [](std::string plan_id, SharedState state) {
        return dl::read_plan_snapshot<dl::StoredDelegationTask>(state->delegation.db, plan_id,
                                                                dl::read_stored_plan_tasks);
      },
      page_arg<std::string>("planId"), shared_state_arg));
  table.add(pool_command(
      "get_delegation_plan_for_run",
      [](dl::DelegationPlanLookupInput lookup, SharedState state) {
        // Only written out: the tasks' JSON columns go as they were stored.
        return dl::find_stored_plan_for_run(state->delegation, lookup);
      },
      page_arg<dl::DelegationPlanLookupInput>("lookup"), shared_state_arg));
  // One input object carries the whole dispatch request, so new options belong in
  // DispatchDelegationTasksInput and leave this registration as it is.
  table.add(pool_command(
      "dispatch_delegation_tasks",
      [](dl::DispatchDelegationTasksInput input, SharedState state) { return state->delegation.dispatch_tasks(input); },
      page_arg<dl::DispatchDelegationTasksInput>("input"), shared_state_arg));
  // The status is forwarded as plain text and not checked here, so judging it is left to
  // transition_task. Result and error message stay optional all the way, which lets the service
  // tell a value that was left out from an empty string.
  table.add(pool_command(
      "transition_delegation_task",
      [](std::string task_id, std::string status, std::optional<nlohmann::json> result,
         std::optional<std::string> error_message, SharedState state) {
        return state->delegation.transition_task(task_id, status, result, error_message);
      },
      page_arg<std::string>("taskId"), page_arg<std::string>("status"),
      page_arg<std::optional<nlohmann::json>>("result"), page_arg<std::optional<std::string>>("errorMessage"),
      shared_state_arg));
  table.add(pool_command(
      "send_delegation_message",
      [](dl::TaskMessageInput input, SharedState state) { return state->delegation.send_message(input); },
      page_arg<dl::TaskMessageInput>("input"), shared_state_arg));
  // The action is likewise forwarded as the text the page sent, with no check against a list of
  // known actions at this level.
  table.add(pool_command(
      "resolve_delegation_a2a_run_control",
      [](std::string task_id, std::string action, SharedState state) {
        return state->delegation.resolve_a2a_run_control(task_id, action);
      },
      page_arg<std::string>("taskId"), page_arg<std::string>("action"), shared_state_arg));
  // A negative sequence is raised to 0 before the query, so -5 reads from 0 while 7 stays 7. The
  // template argument is spelled out because std::max needs both operands to have one type, and
  // the literal 0 is an int.
  table.add(pool_command(
      "list_delegation_events",
      [](std::string plan_id, std::int64_t after_sequence, SharedState state) {
        // Only written out: the payloads go as they were stored.
        return dl::read_stored_event_page(state->delegation.db, plan_id, std::max<std::int64_t>(after_sequence, 0),
                                          kEventsPerPage);
      },
      page_arg<std::string>("planId"), page_arg<std::int64_t>("afterSequence"), shared_state_arg));
  table.add(pool_command(
      "write_delegation_artifact",
      [](dl::WriteArtifactInput input, SharedState state) { return state->delegation.write_artifact(input); },
      page_arg<dl::WriteArtifactInput>("input"), shared_state_arg));
  table.add(pool_command(
      "read_delegation_artifact",
      [](std::string artifact_id, SharedState state) { return state->delegation.load_artifact(artifact_id); },
      page_arg<std::string>("artifactId"), shared_state_arg));
  table.add(pool_command(
      "reserve_delegation_resource",
      [](dl::ReserveResourceInput input, SharedState state) { return state->delegation.reserve_resource(input); },
      page_arg<dl::ReserveResourceInput>("input"), shared_state_arg));
  // Takes a list, so several tasks are cancelled in one service call, while retry_delegation_task
  // handles a single id. An empty list is passed on like any other.
  table.add(pool_command(
      "cancel_delegation_tasks",
      [](std::vector<std::string> task_ids, SharedState state) { return state->delegation.cancel_tasks(task_ids); },
      page_arg<std::vector<std::string>>("taskIds"), shared_state_arg));
  table.add(pool_command(
      "retry_delegation_task",
      [](std::string task_id, SharedState state) { return state->delegation.retry_task(task_id); },
      page_arg<std::string>("taskId"), shared_state_arg));
}

}  // namespace morvane::commands
