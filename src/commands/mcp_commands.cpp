/*
 * Registers the page's commands for MCP servers: listing, saving, deleting, starting and stopping
 * them, and reading their tools and runtime statuses. Each lambda makes one call into the mcp
 * functions on state.mcp and returns the answer as it is, so errors and checks are left to those
 * functions.
 */
#include "commands/mcp_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "mcp/mcp.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::state_arg;

void register_mcp_commands(app::CommandTable& table) {
  table.add(pool_command("list_mcp_servers", [](AppState state) { return mcp::mcp_list(state.mcp); }, state_arg));

  // Creating and changing a server share this command, as its input is an upsert record; it is
  // moved on because the lambda no longer needs it.
  table.add(pool_command(
      "save_mcp_server",
      [](mcp::McpServerUpsert config, AppState state) { return mcp::mcp_save_server(state.mcp, std::move(config)); },
      page_arg<mcp::McpServerUpsert>("config"), state_arg));

  table.add(pool_command(
      "delete_mcp_server", [](std::string id, AppState state) { return mcp::mcp_delete_server(state.mcp, id); },
      page_arg<std::string>("id"), state_arg));

  // Reads the tools of one server, chosen by "id"; there is no command here that lists the tools
  // of several servers at once.
  table.add(pool_command(
      "list_mcp_tools", [](std::string id, AppState state) { return mcp::mcp_server_tools_by_id(state.mcp, id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "start_mcp_server", [](std::string id, AppState state) { return mcp::mcp_start_server_by_id(state.mcp, id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "stop_mcp_server", [](std::string id, AppState state) { return mcp::mcp_stop_server_by_id(state.mcp, id); },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command("list_mcp_runtime_statuses",
                         [](AppState state) { return mcp::mcp_runtime_statuses(state.mcp); }, state_arg));
}

}  // namespace morvane::commands
