/*
 * Registers the command that starts the background services. It uses async_command instead of
 * pool_command and moves the state, shell handle and token into start_services, since the lambda's
 * own parameters end when it returns; the runtime is passed by reference and must be non-null.
 */
#include "commands/lifecycle_commands.hpp"

#include "app/command_builders.hpp"
#include "app/start_services.hpp"

namespace morvane::commands {

using app::AppHandle;
using app::AppState;

void register_lifecycle_commands(app::CommandTable& table) {
  table.add(app::async_command(
      "start_application_services",
      [](AppHandle shell, AppState state, async::Runtime* runtime, async::CancellationToken closing) {
        return app::start_services(std::move(state), std::move(shell), *runtime, std::move(closing));
      },
      app::app_arg(), app::state_arg, app::runtime_arg, app::closing_arg));
}

}  // namespace morvane::commands
