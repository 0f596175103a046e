/*
 * Registers the page's commands for A2A agents, each a thin lambda over one a2a function that
 * works on state.a2a. An entry pairs the lambda with argument descriptors, listed in the order of
 * the lambda's parameters: a page_arg names the key of a value sent by the page, and state_arg
 * supplies the AppState. Whatever the a2a function returns is the lambda's result.
 */
#include "commands/a2a_commands.hpp"

#include "a2a/a2a.hpp"
#include "app/app_state.hpp"
#include "app/command_builders.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

void register_a2a_commands(app::CommandTable& table) {
  table.add(pool_command("list_a2a_agents", [](AppState state) { return a2a::a2a_list(state.a2a); }, state_arg));
  // The lambda owns config by value and has no use for it after the call, so it is passed on as an
  // rvalue.
  table.add(pool_command(
      "save_a2a_agent",
      [](a2a::A2aAgentUpsert config, AppState state) { return a2a::a2a_upsert(state.a2a, std::move(config)); },
      page_arg<a2a::A2aAgentUpsert>("config"), state_arg));
  table.add(pool_command(
      "delete_a2a_agent", [](std::string id, AppState state) { return a2a::a2a_delete(state.a2a, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "start_a2a_agent", [](std::string id, AppState state) { return a2a::a2a_start_agent_by_id(state.a2a, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "stop_a2a_agent", [](std::string id, AppState state) { return a2a::a2a_stop_agent_by_id(state.a2a, id); },
      page_arg<std::string>("id"), state_arg));
  table.add(pool_command(
      "list_a2a_agent_cards", [](AppState state) { return a2a::list_a2a_agent_cards_body(state.a2a); }, state_arg));
  table.add(pool_command(
      "list_a2a_runtime_statuses", [](AppState state) { return a2a::list_a2a_runtime_statuses_body(state.a2a); },
      state_arg));
}

}  // namespace morvane::commands
