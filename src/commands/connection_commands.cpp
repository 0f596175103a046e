/*
 * Registers the commands behind the tool connections: the Google sign-in, the web connection and
 * the browser connection. All of them work on state.internal_tools, though some handlers pass on
 * just the part that is needed, such as its database or its OAuth sessions. A Google connection
 * spans several commands: one begins it, and polling or cancelling then names the attempt by its
 * "authSessionId".
 */
#include "commands/connection_commands.hpp"

#include "app/app_state.hpp"
#include "app/command_builders.hpp"
#include "connections/connections.hpp"
#include "utils/async/runtime.hpp"

namespace morvane::commands {

using app::AppState;
using app::page_arg;
using app::pool_command;
using app::runtime_arg;
using app::state_arg;
namespace c = connections;

void register_connection_commands(app::CommandTable& table) {
  table.add(pool_command(
      "list_internal_tool_connections",
      [](AppState state) { return c::internal_tools_list(state.internal_tools.db); }, state_arg));

  // The one command here that needs the async runtime, since begin_google_connection is given its
  // io_context. The runtime pointer is dereferenced without a check, so runtime_arg has to supply
  // a non-null one.
  table.add(pool_command(
      "begin_internal_tool_connection",
      [](c::InternalToolConnectionStartInput input, AppState state, async::Runtime* runtime) {
        return c::begin_google_connection(state.internal_tools, runtime->io_context(), input);
      },
      page_arg<c::InternalToolConnectionStartInput>("input"), state_arg, runtime_arg));

  table.add(pool_command(
      "poll_internal_tool_connection",
      [](std::string id, AppState state) { return c::poll_google_connection(state.internal_tools, id); },
      page_arg<std::string>("authSessionId"), state_arg));

  // Cancelling touches only the OAuth session store, not the database. The store is held through a
  // pointer and must exist by the time the command runs.
  table.add(pool_command(
      "cancel_internal_tool_connection",
      [](std::string id, AppState state) {
        return c::cancel_google_connection(*state.internal_tools.oauth_sessions, id);
      },
      page_arg<std::string>("authSessionId"), state_arg));

  table.add(pool_command(
      "disconnect_internal_tool_connection",
      [](std::string id, AppState state) {
        return c::disconnect_internal_tool_connection_service(state.internal_tools, id);
      },
      page_arg<std::string>("id"), state_arg));

  table.add(pool_command(
      "get_web_connection_state", [](AppState state) { return c::web_connection_state(state.internal_tools); },
      state_arg));

  table.add(pool_command(
      "save_web_connection",
      [](c::WebConnectionSaveInput input, AppState state) {
        return c::save_web_connection_settings(state.internal_tools, input);
      },
      page_arg<c::WebConnectionSaveInput>("input"), state_arg));

  table.add(pool_command(
      "disconnect_web_connection",
      [](AppState state) { return c::disconnect_web_connection_service(state.internal_tools); }, state_arg));

  table.add(pool_command(
      "get_browser_connection_state",
      [](AppState state) { return c::browser_connection_state(state.internal_tools); }, state_arg));

  // Only the enabled flag is passed on, so a field added to BrowserConnectionSaveInput has no
  // effect until it is forwarded here too.
  table.add(pool_command(
      "save_browser_connection",
      [](c::BrowserConnectionSaveInput input, AppState state) {
        return c::save_browser_connection_settings(state.internal_tools, input.enabled);
      },
      page_arg<c::BrowserConnectionSaveInput>("input"), state_arg));
}

}  // namespace morvane::commands
